// The progress line of `run` and `refresh`: while a scrape runs and standard
// error is a terminal, one line on it shows chapters saved, skipped and failed
// out of those queued, the rate and an estimate of the time left. The line is
// cleared when the scrape ends. Nothing is drawn when standard error is not a
// terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "orchestrator/orchestrator.h"

namespace quillery::cli {

// The text of the line for the given counts after `elapsed`.
std::string ProgressLine(int64_t queued, int64_t saved, int64_t skipped, int64_t failed,
                         std::chrono::steady_clock::duration elapsed);

class ProgressDisplay {
 public:
  // Draws on `fd` every `interval` when `fd` is a terminal.
  ProgressDisplay(std::shared_ptr<orchestrator::Progress> progress, int fd = 2,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ~ProgressDisplay();  // stops drawing and clears the line

 private:
  std::shared_ptr<orchestrator::Progress> progress_;
  int fd_;
  std::pair<Context, CancelFunc> stop_;
  std::jthread thread_;
};

}  // namespace quillery::cli
