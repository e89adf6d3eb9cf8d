/*
 * Formats a scrape's counters as one line and redraws it on a terminal from a background thread.
 * The thread asks the meter for each line, and the meter reads counters it shares with the scrape.
 */
#include "cli/progress.h"

#include <unistd.h>

#include "base/format.h"

namespace quillery::cli {

std::string ProgressLine(int64_t listed, int64_t saved, int64_t skipped, int64_t failed,
                         std::chrono::steady_clock::duration elapsed) {
  int64_t done = saved + skipped + failed;
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = secs > 0 ? static_cast<double>(saved + failed) / secs : 0;
  std::string line =
      Format("chapters: %d saved, %d skipped, %d failed of %d", saved, skipped, failed, listed);
  line += Format(" | %.1f/s", rate);
  // Skipped chapters count as done but not in the rate: 100 listed, 30 saved and 10 skipped in 10
  // s leave 60 at 3.0/s, about 20 s.
  int64_t left = listed - done;
  if (left > 0 && rate > 0) {
    auto eta = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5));
    line += " | about " + FormatDuration(eta) + " left";
  }
  return line;
}

namespace {

// Loops because write may take only part of the text.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ProgressMeter::ProgressMeter(std::shared_ptr<orchestrator::Progress> progress, SteadyClock clock)
    : progress_(std::move(progress)), clock_(std::move(clock)), start_(clock_()) {}

std::string ProgressMeter::Line() const {
  const auto& p = *progress_;
  return ProgressLine(p.listed, p.saved, p.skipped, p.failed, clock_() - start_);
}

ProgressDisplay::ProgressDisplay(std::shared_ptr<orchestrator::Progress> progress, int fd,
                                 std::chrono::milliseconds interval)
    : meter_(std::move(progress)), fd_(fd), stop_(WithCancel(Context::Background())) {
  if (!isatty(fd_)) return;
  // Started last, once the members the thread uses are set.
  thread_ = std::jthread([this, interval, ctx = stop_.first] {
    while (Sleep(ctx, interval)) writeAll(fd_, "\r\x1b[K" + meter_.Line());
    writeAll(fd_, "\r\x1b[K");
  });
}

ProgressDisplay::~ProgressDisplay() {
  // Cancelling must precede the join, since the drawing loop ends only when its context does.
  stop_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillery::cli
