#include "cli/app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>

namespace quillery::cli {
namespace {

using namespace std::chrono_literals;

EnvFunc mapEnv(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(SettingsTest, Defaults) {
  Settings s = ReadSettings(mapEnv({}), 7);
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

TEST(SettingsTest, UpdateIntervalIsAGoDuration) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 12h},          {"6h", 6h},          {"1h30m", 90min},     {"1.5h", 90min},
      {"90s", 90s},       {"300ms", 300ms},    {"2us", 2us},         {"7ns", 7ns},
      {"\u00b5s", 12h},  {"3\u00b5s", 3us},  {"+45m", 45min},      {"0", 0s},
      {"-0", 0s},         {"0s", 0s},          {"-5m", 12h},         {"12", 12h},
      {"h", 12h},         {"1x", 12h},         {"1h 30m", 12h},      {".5s", 500ms},
      {"1.s", 1s},        {".s", 12h},         {"3000000h", 12h},    {"1d", 12h},
  };
  for (const auto& c : cases) {
    Settings s = ReadSettings(mapEnv({{"SCRAPER_UPDATE_INTERVAL", c.value}}), 1);
    EXPECT_EQ(s.UpdateInterval, c.want) << c.value;
  }
}

TEST(SettingsTest, HostsAndPassword) {
  Settings s = ReadSettings(mapEnv({{"SCRAPER_ALLOWED_HOSTS", " books.example,,reader.lan , "}}), 1);
  EXPECT_EQ(s.AllowedHosts, (std::vector<std::string>{"books.example", "reader.lan"}));
  EXPECT_EQ(ServePassword(s).value(), "");

  std::string file = ::testing::TempDir() + "/quillery-password";
  struct Case {
    std::string env_password, contents;
    bool file;
    std::optional<std::string> want;  // nullopt: an error
  } cases[] = {
      {"direct", "from file\n", true, "direct"},  // the variable wins
      {"", "from file\nsecond line\n", true, "from file"},
      {"", "crlf\r\n", true, "crlf"},
      {"", "\nlater", true, std::nullopt},
      {"", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    std::remove(file.c_str());
    if (c.file) {
      FILE* f = std::fopen(file.c_str(), "w");
      std::fputs(c.contents.c_str(), f);
      std::fclose(f);
    }
    Settings p = ReadSettings(
        mapEnv({{"SCRAPER_PASSWORD", c.env_password}, {"SCRAPER_PASSWORD_FILE", file}}), 1);
    auto got = ServePassword(p);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  std::remove(file.c_str());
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
    Settings s = ReadSettings(mapEnv({{"BROWSERLESS_MAX_CONCURRENT", c.value},
                                      {"SCRAPER_WORKERS", c.value},
                                      {"SCRAPER_HTTP_MAX_REQUESTS", c.value}}),
                              7);
    EXPECT_EQ(s.MaxConcurrent, c.concurrent) << c.value;
    EXPECT_EQ(s.Workers, c.workers) << c.value;
    EXPECT_EQ(s.MaxRequests, c.workers == 7 ? 256 : c.workers) << c.value;
  }
}

TEST(SettingsTest, TimeoutAndStrategies) {
  Settings s = ReadSettings(mapEnv({{"BROWSERLESS_TIMEOUT", "45"},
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
  Settings big = ReadSettings(mapEnv({{"BROWSERLESS_TIMEOUT", "9223372037"}}), 2);
  EXPECT_GT(big.Timeout, 0s);
}

TEST(SettingsTest, LogLevel) {
  char buf[256] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "DEBUG"}})), -4);
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "warn+1"}})), 5);
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({})), 0);
  fflush(f);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "verbose"}})), 0);
  fclose(f);
  EXPECT_STREQ(buf, "invalid LOG_LEVEL \"verbose\", using info\n");
}

}  // namespace
}  // namespace quillery::cli
