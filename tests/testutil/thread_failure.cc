/*
 * Puts a pthread_create in front of the real one and refuses calls once a process-wide budget, set
 * by FailThreadCreation, is spent.
 */
#include "testutil/thread_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<bool> armed{false};
std::atomic<int> allowed{0};
std::atomic<int> refused_count{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the next definition after this one; a plain call would recurse.
  static const Create kReal = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!kReal) std::abort();
  // fetch_sub returns the old value: a budget of 2 passes calls seeing 2 and 1 and refuses from 0
  // on.
  if (armed.load() && allowed.fetch_sub(1) <= 0) {
    refused_count.fetch_add(1);
    return EAGAIN;
  }
  return kReal(thread, attr, start, arg);
}

namespace quillery::testutil {

FailThreadCreation::FailThreadCreation(int n) {
  refused_count.store(0);
  allowed.store(n);
  // Armed last, so no call is counted against an old budget.
  armed.store(true);
}

FailThreadCreation::~FailThreadCreation() { armed.store(false); }

int FailThreadCreation::refused() const { return refused_count.load(); }

}  // namespace quillery::testutil
