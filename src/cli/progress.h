// The progress line of `run` and `refresh`: while a scrape runs and standard
// error is a terminal, one line on it shows chapters saved, skipped and failed
// out of every chapter of the chapter lists fetched so far, the rate and an
// estimate of the time left. The line is cleared when the scrape ends.
// Nothing is drawn when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "orchestrator/orchestrator.h"

namespace quillery::cli {

// The text of the line for the given counts after `elapsed`: chapters saved,
// skipped and failed of `listed`, the rate of chapters fetched (saved or
// failed; skipped ones cost nothing) and, at that rate, the time left for the
// rest.
std::string ProgressLine(int64_t listed, int64_t saved, int64_t skipped, int64_t failed,
                         std::chrono::steady_clock::duration elapsed);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The line of one scrape's counters, timed from the meter's creation.
class ProgressMeter {
 public:
  explicit ProgressMeter(std::shared_ptr<orchestrator::Progress> progress,
                         SteadyClock clock = std::chrono::steady_clock::now);
  std::string Line() const;

 private:
  std::shared_ptr<orchestrator::Progress> progress_;
  SteadyClock clock_;
  std::chrono::steady_clock::time_point start_;
};

class ProgressDisplay {
 public:
  // Draws on `fd` every `interval` when `fd` is a terminal.
  ProgressDisplay(std::shared_ptr<orchestrator::Progress> progress, int fd = 2,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ~ProgressDisplay();  // stops drawing and clears the line

 private:
  ProgressMeter meter_;
  int fd_;
  std::pair<Context, CancelFunc> stop_;
  std::jthread thread_;
};

}  // namespace quillery::cli
