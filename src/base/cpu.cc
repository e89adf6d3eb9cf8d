/*
 * Counts the CPUs in the affinity mask, else asks the standard library.
 */
#include "base/cpu.h"

#include <sched.h>

#include <thread>

namespace quillery {

int NumCPU() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached, for one, when the kernel's mask outgrows cpu_set_t; 0 here means unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace quillery
