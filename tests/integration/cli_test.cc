// The quillery binary end to end: usage, settings, errors and exit status.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <regex>

#include "testutil/fake_process.h"

namespace quillery {
namespace {

using testutil::CommandResult;
using testutil::RunCommand;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";

CommandResult quillery(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), kBinary);
  return RunCommand(args, env);
}

int processors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

TEST(CliTest, NoArgumentsPrintsUsage) {
  auto r = quillery({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string want =
      "quillery scraper\n"
      "\n"
      "Commands:\n"
      "  run [--url <book-url>]   One-shot: scrape full catalogue, or a single book\n"
      "  refresh <slug>            Re-scrape a book from its saved source_url\n"
      "  update                   Check every book of the library for new chapters\n"
      "  serve                    Start HTTP server (POST /scrape, POST /scrape/book)\n"
      "\n"
      "Environment variables:\n"
      "  BROWSERLESS_URL             Browserless base URL      (default: http://localhost:3030)\n"
      "  BROWSERLESS_TOKEN           API token                 (default: \"\")\n"
      "  BROWSERLESS_STRATEGY        content|scrape|cdp|direct (default: direct)\n"
      "  BROWSERLESS_URL_STRATEGY    Strategy for URL retrieval (default: content)\n"
      "  BROWSERLESS_MAX_CONCURRENT  Max simultaneous sessions (default: 5)\n"
      "  BROWSERLESS_TIMEOUT         HTTP request timeout sec  (default: 90)\n"
      "  SCRAPER_WORKERS             Number of chapter workers (default: NumCPU = " +
      std::to_string(processors()) +
      ")\n"
      "  SCRAPER_STATIC_ROOT         Output directory          (default: ./static/books)\n"
      "  SCRAPER_HTTP_ADDR           HTTP listen address       (default: :8080)\n"
      "  SCRAPER_UPDATE_INTERVAL     serve's library checks    (default: 12h, 0: off)\n"
      "  KOKORO_URL                  Kokoro-FastAPI base URL   (default: \"\", TTS disabled)\n"
      "  KOKORO_VOICE                Default TTS voice         (default: af_bella)\n"
      "  LOG_LEVEL                   debug|info|warn|error     (default: info)\n";
  EXPECT_EQ(r.err, want);
}

TEST(CliTest, FailuresEndWithFatalRecordAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"Help"}, R"(err="unknown command \"help\"; use 'run' or 'serve'")"},
      {{"R\xC3\x9CN"}, "err=\"unknown command \\\"r\xC3\xBCn\\\"; use 'run' or 'serve'\""},
      {{"REFRESH"}, R"(err="refresh command requires a book slug argument")"},
  };
  std::regex fatal(R"(^time=\S+ level=ERROR msg=fatal err=.*\n$)");
  for (const auto& c : cases) {
    auto r = quillery(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(std::regex_match(r.out, fatal)) << r.out;
    EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
  }
}

TEST(CliTest, BadLogLevelWarnsAndFallsBackToInfo) {
  auto r = quillery({"nope"}, {"LOG_LEVEL=verbose"});
  EXPECT_EQ(r.err, "invalid LOG_LEVEL \"verbose\", using info\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=fatal"), std::string::npos);

  // Above error nothing is logged, not even the fatal record.
  auto quiet = quillery({"nope"}, {"LOG_LEVEL=ERROR+1"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.status, 1);
}

}  // namespace
}  // namespace quillery
