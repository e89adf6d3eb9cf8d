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

// Puts the binary's path in front of the arguments, since RunCommand takes the program as the
// first element. The vector is a copy, so the caller's list stays as it was.
CommandResult quillery(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), kBinary);
  return RunCommand(args, env);
}

// Counts the processors this process may run on, not those of the machine. A child inherits the
// affinity mask, so the binary started by the test is bound by the same set: pinned to two
// processors, the test expects "NumCPU = 2".
int processors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// Running without a command is no error: the status is 0, the text goes to standard error and
// standard output stays empty. The text is compared whole, so a new setting or a shifted column
// must be changed here as well.
TEST(CliTest, NoArgumentsPrintsUsage) {
  auto r = quillery({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string want =
      "quillery scraper\n"
      "\n"
      "Commands:\n"
      "  run [--url <book-url>]   One-shot: scrape full catalogue, or a single book\n"
      "  refresh <slug>           Re-scrape a book from its saved source_url\n"
      "  update                   Check every book of the library for new chapters\n"
      "  serve                    Serve the library, the reading pages and the scrape API\n"
      "\n"
      "Environment variables (an empty value counts as unset):\n"
      "  BROWSERLESS_URL              Browserless base URL (default: http://localhost:3030)\n"
      "  BROWSERLESS_TOKEN            Browserless API token (default: none)\n"
      "  BROWSERLESS_STRATEGY         direct|content|scrape|cdp, else content (default: direct)\n"
      "  BROWSERLESS_URL_STRATEGY     the same, for chapter-list pages (default: content)\n"
      "  BROWSERLESS_MAX_CONCURRENT   simultaneous fetches per client (default: 5)\n"
      "  BROWSERLESS_TIMEOUT          seconds per HTTP exchange (default: 30 direct, 90 content and scrape)\n"
      "  SCRAPER_STATIC_ROOT          library directory (default: ./static/books)\n"
      "  SCRAPER_WORKERS              chapter workers (default: NumCPU = " +
      std::to_string(processors()) +
      ")\n"
      "  SCRAPER_SOURCE_URL           base address of the source site (default: https://novelfire.net)\n"
      "  SCRAPER_HTTP_ADDR            listen address of serve (default: :8080)\n"
      "  SCRAPER_ASSETS_DIR           folder with an htmx build to serve (default: the built-in one)\n"
      "  SCRAPER_UPDATE_INTERVAL      serve's library checks, e.g. 6h or 90m (default: 12h, 0: off)\n"
      "  SCRAPER_HTTP_MAX_REQUESTS    requests serve works on at once (default: 256)\n"
      "  SCRAPER_TRUST_PROXY          set when a reverse proxy sits in front (default: off)\n"
      "  SCRAPER_ALLOWED_HOSTS        more host names serve answers to, comma-separated (default: none)\n"
      "  SCRAPER_PASSWORD             password for every route but /health (default: none)\n"
      "  SCRAPER_PASSWORD_FILE        file whose first line is the password (default: none)\n"
      "  SCRAPER_KOSYNC_REGISTRATION  any value lets new KOReader sync users register (default: off)\n"
      "  KOKORO_URL                   Kokoro-FastAPI base URL (default: none, narration off)\n"
      "  KOKORO_VOICE                 default narration voice (default: af_bella)\n"
      "  LOG_LEVEL                    debug|info|warn|error, e.g. warn+1 (default: info)\n";
  EXPECT_EQ(r.err, want);
}

TEST(CliTest, FailuresEndWithFatalRecordAndStatusOne) {
  // The mixed case shows that the command is lower-cased before it is looked up and quoted, beyond
  // ASCII too: the bytes C3 9C come back as C3 BC. "REFRESH" is recognised and fails only for want
  // of a slug.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"Help"}, R"(err="unknown command \"help\"; use 'run', 'refresh', 'update' or 'serve'")"},
      {{"R\xC3\x9CN"}, "err=\"unknown command \\\"r\xC3\xBCn\\\"; use 'run', 'refresh', 'update' or 'serve'\""},
      {{"REFRESH"}, R"(err="refresh command requires a book slug argument")"},
  };
  // The dot does not match a line break and regex_match must cover the whole output, so this also
  // checks that exactly one record is written.
  std::regex fatal(R"(^time=\S+ level=ERROR msg=fatal err=.*\n$)");
  for (const auto& c : cases) {
    auto r = quillery(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(std::regex_match(r.out, fatal)) << r.out;
    EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
  }
}

// The unknown command makes each run fail, which gives a fatal record to look for. The complaint
// about the level is a plain line on standard error, while log records go to standard output.
TEST(CliTest, BadLogLevelWarnsAndFallsBackToInfo) {
  auto r = quillery({"nope"}, {"LOG_LEVEL=verbose"});
  EXPECT_EQ(r.err, "invalid LOG_LEVEL \"verbose\", using info\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=fatal"), std::string::npos);

  // Above error nothing is logged, not even the fatal record.
  auto quiet = quillery({"nope"}, {"LOG_LEVEL=ERROR+1"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
  // The level silences the record but not the failure: the exit status is then the only sign of
  // it.
  EXPECT_EQ(quiet.status, 1);
}

}  // namespace
}  // namespace quillery
