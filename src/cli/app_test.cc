#include "cli/app.h"

#include <gtest/gtest.h>

#include <map>

namespace quillery::cli {
namespace {

using namespace std::chrono_literals;

EnvFunc MapEnv(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(SettingsTest, Defaults) {
  Settings s = ReadSettings(MapEnv({}), 7);
  EXPECT_EQ(s.BaseURL, "http://localhost:3030");
  EXPECT_EQ(s.Token, "");
  EXPECT_EQ(s.MaxConcurrent, 5);
  EXPECT_EQ(s.Timeout, 0s);
  EXPECT_EQ(s.Strategy, "direct");
  EXPECT_EQ(s.URLStrategy, "content");
  EXPECT_EQ(s.StaticRoot, "./static/books");
  EXPECT_EQ(s.Workers, 7);
  EXPECT_EQ(s.HTTPAddr, ":8080");
  EXPECT_EQ(s.MaxRequests, 256);
  EXPECT_EQ(s.KokoroURL, "");
  EXPECT_EQ(s.KokoroVoice, "af_bella");
}

TEST(SettingsTest, PositiveNumbers) {
  struct Case {
    std::string value;
    int64_t concurrent, workers;
  } cases[] = {
      {"0", 5, 7},   {"-3", 5, 7}, {"abc", 5, 7}, {"", 5, 7},   {" 4", 5, 7},
      {"4.0", 5, 7}, {"+4", 4, 4}, {"12", 12, 12}, {"99999999999999999999", 5, 7},
  };
  for (const auto& c : cases) {
    Settings s = ReadSettings(MapEnv({{"BROWSERLESS_MAX_CONCURRENT", c.value},
                                      {"SCRAPER_WORKERS", c.value},
                                      {"SCRAPER_HTTP_MAX_REQUESTS", c.value}}),
                              7);
    EXPECT_EQ(s.MaxConcurrent, c.concurrent) << c.value;
    EXPECT_EQ(s.Workers, c.workers) << c.value;
    EXPECT_EQ(s.MaxRequests, c.workers == 7 ? 256 : c.workers) << c.value;
  }
}

TEST(SettingsTest, TimeoutAndStrategies) {
  Settings s = ReadSettings(MapEnv({{"BROWSERLESS_TIMEOUT", "45"},
                                    {"BROWSERLESS_STRATEGY", "CDP"},
                                    {"BROWSERLESS_URL_STRATEGY", "Chrome"},
                                    {"BROWSERLESS_URL", "http://b:1/"},
                                    {"SCRAPER_STATIC_ROOT", "lib"}}),
                            2);
  EXPECT_EQ(s.Timeout, 45s);
  EXPECT_EQ(s.Strategy, "cdp");
  EXPECT_EQ(s.URLStrategy, "chrome");
  EXPECT_EQ(s.BaseURL, "http://b:1/");
  EXPECT_EQ(s.StaticRoot, "lib");
  // Too large for nanoseconds: capped rather than wrapped into a negative.
  Settings big = ReadSettings(MapEnv({{"BROWSERLESS_TIMEOUT", "9223372037"}}), 2);
  EXPECT_GT(big.Timeout, 0s);
}

TEST(SettingsTest, LogLevel) {
  char buf[256] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  EXPECT_EQ(LogLevelFromEnv(f, MapEnv({{"LOG_LEVEL", "DEBUG"}})), -4);
  EXPECT_EQ(LogLevelFromEnv(f, MapEnv({{"LOG_LEVEL", "warn+1"}})), 5);
  EXPECT_EQ(LogLevelFromEnv(f, MapEnv({})), 0);
  fflush(f);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(LogLevelFromEnv(f, MapEnv({{"LOG_LEVEL", "verbose"}})), 0);
  fclose(f);
  EXPECT_STREQ(buf, "invalid LOG_LEVEL \"verbose\", using info\n");
}

}  // namespace
}  // namespace quillery::cli

#include "cli/progress.h"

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
