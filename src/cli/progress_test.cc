#include "cli/progress.h"

#include <gtest/gtest.h>

namespace quillery::cli {
namespace {

TEST(ProgressLineTest, CountsRateAndTimeLeft) {
  EXPECT_EQ(ProgressLine(100, 30, 10, 0, std::chrono::seconds(10)),
            "chapters: 30 saved, 10 skipped, 0 failed of 100 | 3.0/s | about 20s left");
  // Skipped chapters cost nothing, so they do not raise the rate.
  EXPECT_EQ(ProgressLine(10, 0, 10, 0, std::chrono::seconds(1)),
            "chapters: 0 saved, 10 skipped, 0 failed of 10 | 0.0/s");
  EXPECT_EQ(ProgressLine(0, 0, 0, 0, std::chrono::seconds(0)),
            "chapters: 0 saved, 0 skipped, 0 failed of 0 | 0.0/s");
}

// Midway through a 2,000-chapter book whose chapter list came at once, but
// which the bounded queue has only taken in part: the line counts the whole
// list, so the total and the time left are right from the start.
TEST(ProgressMeterTest, DrivenByAFakeClock) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto progress = std::make_shared<orchestrator::Progress>();
  ProgressMeter meter(progress, [&] { return now; });
  EXPECT_EQ(meter.Line(), "chapters: 0 saved, 0 skipped, 0 failed of 0 | 0.0/s");

  progress->listed = 2000;
  progress->queued = 70;
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(meter.Line(), "chapters: 0 saved, 0 skipped, 0 failed of 2000 | 0.0/s");

  now += std::chrono::milliseconds(2250);
  progress->queued = 1176;
  progress->saved = 1100;
  EXPECT_EQ(meter.Line(),
            "chapters: 1100 saved, 0 skipped, 0 failed of 2000 | 400.0/s | about 2s left");

  // Skipped chapters count as done but not in the rate; failed ones in both.
  now += std::chrono::seconds(2);
  progress->skipped = 100;
  progress->saved = 1800;
  progress->failed = 100;
  EXPECT_EQ(meter.Line(), "chapters: 1800 saved, 100 skipped, 100 failed of 2000 | 400.0/s");

  // A second book of a catalogue adds its list when it comes.
  progress->listed = 5000;
  EXPECT_EQ(meter.Line(),
            "chapters: 1800 saved, 100 skipped, 100 failed of 5000 | 400.0/s | about 8s left");
}

}  // namespace
}  // namespace quillery::cli
