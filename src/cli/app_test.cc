/*
 * Tests how environment variables become settings, a password and a log level, and that the usage
 * text agrees with the README. Most cases give ReadSettings a map in place of the process
 * environment, plus a made-up processor count, and compare single fields of the result. The
 * password cases also write a temporary file, and the usage cases search the text UsageText
 * returns line by line.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <map>
#include <optional>

namespace quillery::cli {
namespace {

using namespace std::chrono_literals;

// The map is captured by value, so the returned function stays valid after the argument is gone. A
// name missing from the map reads as "", which is how EnvFunc reports an unset variable.
EnvFunc mapEnv(std::map<std::string, std::string> m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

// The processor count 7 differs from the other numeric defaults, so finding it in Workers shows
// that this default comes from the argument.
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

// Refused values give the 12h default, so a 12h row means "not accepted". A bare number needs a
// unit unless it is zero, and a unit needs a number. "-0" passes because it is zero, while "-5m"
// is negative. 3000000h is about 1.08e19 ns, past the int64 limit of about 9.22e18.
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
  // The value splits at its commas into four pieces; two are empty once trimmed and are dropped,
  // and the other two lose their blanks.
  Settings s = ReadSettings(mapEnv({{"SCRAPER_ALLOWED_HOSTS", " books.example,,reader.lan , "}}), 1);
  EXPECT_EQ(s.AllowedHosts, (std::vector<std::string>{"books.example", "reader.lan"}));
  // With neither password variable set the result is a success holding "", not an error.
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
    // Clears what the previous case left, so the row with file set to false names a path that does
    // not exist and must give an error.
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

// One value goes to three variables, and a refused one gives each its own default: 5, 7 and 256. A
// leading plus is accepted, while a blank, a fraction, zero, a negative number or one too large
// for int64 is not.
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
    // A workers value of 7 marks a refused row here, so a row whose accepted value is 7 would need
    // another way to tell the two apart.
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
  // The timeout is a plain count of seconds, unlike the update interval, which carries units.
  EXPECT_EQ(s.Timeout, 45s);
  EXPECT_EQ(s.Strategy, "cdp");
  EXPECT_EQ(s.URLStrategy, "chrome");
  EXPECT_EQ(s.BaseURL, "http://b:1/");
  EXPECT_EQ(s.StaticRoot, "lib");
  // Too large for nanoseconds: capped rather than wrapped into a negative.
  Settings big = ReadSettings(mapEnv({{"BROWSERLESS_TIMEOUT", "9223372037"}}), 2);
  // 9223372037 s is the smallest whole number of seconds that does not fit: 9223372037000000000 ns
  // against a maximum of 9223372036854775807.
  EXPECT_GT(big.Timeout, 0s);
}

TEST(SettingsTest, LogLevel) {
  char buf[256] = {};
  // A stream over memory lets the test read the warning text back from buf.
  FILE* f = fmemopen(buf, sizeof buf, "w");
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "DEBUG"}})), -4);
  // A level may carry an offset: warn is 4, so "warn+1" gives 5.
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "warn+1"}})), 5);
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({})), 0);
  // The stream buffers its output, so without the flush buf would look empty even if a warning had
  // been written.
  fflush(f);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(LogLevelFromEnv(f, mapEnv({{"LOG_LEVEL", "verbose"}})), 0);
  fclose(f);
  EXPECT_STREQ(buf, "invalid LOG_LEVEL \"verbose\", using info\n");
}

// The README's table of settings and the usage text name the same settings,
// and where the table gives a plain value as the default the usage line
// gives the same one.
TEST(UsageTest, NamesEverySettingOfTheReadme) {
  std::ifstream readme(std::string(QUILLERY_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  std::string usage = UsageText(3);
  // "| `NAME` | default | meaning |"
  std::regex row(R"(^\| `([A-Z_]+)` \| ([^|]*) \|)");
  std::regex plain(R"(^\s*(?:`([^`]+)`|([0-9]+))\s*$)");
  std::set<std::string> in_readme;
  std::string line;
  while (std::getline(readme, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::string name = m[1];
    in_readme.insert(name);
    // The newline and two blanks tie the name to the start of a row, and the blank after it keeps
    // BROWSERLESS_URL from matching the row of BROWSERLESS_URL_STRATEGY.
    size_t at = usage.find("\n  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name << " is missing from the usage text";
    std::string usage_line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    std::string cell = m[2];
    std::smatch d;
    // The whole cell must be one backquoted value or one number; a default described in words is
    // not compared.
    if (std::regex_match(cell, d, plain)) {
      std::string value = d[1].matched ? d[1].str() : d[2].str();
      // No closing parenthesis is asked for, so the usage line may add words after the value.
      EXPECT_NE(usage_line.find("(default: " + value), std::string::npos)
          << name << ": the README gives " << value << ", the usage text: " << usage_line;
    }
  }
  // Guards against an empty pass: if the row pattern stopped matching the table, the loop above
  // would check nothing.
  EXPECT_GE(in_readme.size(), 20u) << "the README's table was not read";
  // And nothing the README does not describe.
  std::regex usage_row(R"(\n  ([A-Z][A-Z_]+) )");
  for (std::sregex_iterator it(usage.begin(), usage.end(), usage_row), end; it != end; ++it) {
    EXPECT_TRUE(in_readme.count((*it)[1])) << (*it)[1] << " is not in the README's table";
  }
  EXPECT_NE(usage.find("NumCPU = 3"), std::string::npos);
}

// Each strategy's own exchange limit, as the clients apply it when
// BROWSERLESS_TIMEOUT is unset.
TEST(UsageTest, TimeoutDefaultPerStrategy) {
  std::string usage = UsageText(1);
  size_t at = usage.find("  BROWSERLESS_TIMEOUT ");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the one row, so that the numbers cannot be found in the text of another setting.
  std::string line = usage.substr(at, usage.find('\n', at) - at);
  EXPECT_NE(line.find("30 direct"), std::string::npos) << line;
  EXPECT_NE(line.find("90 content and scrape"), std::string::npos) << line;
}

}  // namespace
}  // namespace quillery::cli
