#include "cli/progress.h"

#include <unistd.h>

#include "base/format.h"

namespace quillery::cli {

std::string ProgressLine(int64_t queued, int64_t saved, int64_t skipped, int64_t failed,
                         std::chrono::steady_clock::duration elapsed) {
  int64_t done = saved + skipped + failed;
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = secs > 0 ? static_cast<double>(saved + failed) / secs : 0;
  std::string line = Format("chapters: %d saved, %d skipped, %d failed of %d queued", saved,
                            skipped, failed, queued);
  line += Format(" | %.1f/s", rate);
  int64_t left = queued - done;
  if (left > 0 && rate > 0) {
    auto eta = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5));
    line += " | about " + FormatDuration(eta) + " left";
  }
  return line;
}

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::shared_ptr<orchestrator::Progress> progress, int fd,
                                 std::chrono::milliseconds interval)
    : progress_(std::move(progress)), fd_(fd), stop_(WithCancel(Context::Background())) {
  if (!isatty(fd_)) return;
  thread_ = std::jthread([this, interval, ctx = stop_.first] {
    auto start = std::chrono::steady_clock::now();
    while (Sleep(ctx, interval)) {
      auto& p = *progress_;
      WriteAll(fd_, "\r\x1b[K" + ProgressLine(p.queued, p.saved, p.skipped, p.failed,
                                              std::chrono::steady_clock::now() - start));
    }
    WriteAll(fd_, "\r\x1b[K");
  });
}

ProgressDisplay::~ProgressDisplay() {
  stop_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillery::cli
