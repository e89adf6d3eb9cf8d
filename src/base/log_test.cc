/*
 * Pins down the log line format: level names and their parsing, quoting, attribute order and local
 * time stamps. Lines are captured through a sink that appends to a string, so nothing reaches
 * standard output.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

namespace quillery {
namespace {

using namespace std::chrono_literals;

// Between two names the lower one counts, so -2 is DEBUG+2 and not INFO-2.
TEST(LogTest, LevelNames) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"}, {2, "INFO+2"},
               {-2, "DEBUG+2"}, {-6, "DEBUG-2"}, {10, "ERROR+2"}, {5, "WARN+1"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.want) << c.level;
}

// Parsing is looser than printing: info-2 is accepted and means -2, which LevelName writes as
// DEBUG+2. A sign needs both a name before it and digits after it.
TEST(LogTest, ParseLevel) {
  struct Case {
    const char* in;
    std::optional<int> want;
  } cases[] = {{"debug", -4},      {"DEBUG", -4},       {"Info", 0},          {"warn", 4},
               {"error", 8},       {"warn+1", 5},       {"info-2", -2},       {"ERROR+10", 18},
               {"verbose", std::nullopt}, {"warn+", std::nullopt}, {"warn 1", std::nullopt},
               {"warn+x", std::nullopt},  {"", std::nullopt},      {"+1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(LogTest, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"nbsp\xC2\xA0here", "\"nbsp\\u00a0here\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\"\\xff\""},
      {"https://example.com/a?b", "https://example.com/a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogQuote(c.in), c.want);
}

TEST(LogTest, LineFormatAndOrder) {
  std::string out;
  Logger log(kLevelInfo, [&](std::string_view line) { out += line; });
  log.Debug("hidden");
  log.Info("chapter saved", {{"book", "my-book"}, {"chapter", 12}, {"worker", 3}});
  // Level 2 passes the threshold of 0 although it has no name of its own. 96 s is 1m36s.
  log.Log(2, "odd level", {{"ok", true}, {"took", 96s}, {"list", std::vector<std::string>{"a", "b"}}});
  log.Warn("two words", {{"err", Error("http: unexpected status 500: oops")}});
  // regex_match must consume the whole output, so a line from the hidden Debug call would fail the
  // test.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="chapter saved" book=my-book chapter=12 worker=3
time=\S+ level=INFO\+2 msg="odd level" ok=true took=1m36s list="\[a b\]"
time=\S+ level=WARN msg="two words" err="http: unexpected status 500: oops"
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogTest, TimeIsLocalWithOffset) {
  auto t = std::chrono::system_clock::from_time_t(1766239625) + 123ms;  // 2025-12-20T14:07:05Z
  const char* old = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so each change is followed by tzset.
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-20T14:07:05.123Z");
  // POSIX zone strings count hours west of UTC as positive, so CET-1 lies one hour east.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-20T15:07:05.123+01:00");
  // Here 3:30 means west: 14:07 less three and a half hours is 10:37.
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-12-20T10:37:05.123-03:30");
  // Puts the process-wide zone back for tests that run later.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quillery
