// SIGTERM to `quillery serve` while it works in the background: a scrape
// job, a ranking refresh and a narration all wait on stand-ins that hold
// their answers. The process must end on its own with status 0 within the
// grace period (10 s) plus a second, with only its main thread left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "testutil/fake_process.h"
#include "writer/writer.h"

namespace quillery {
namespace {

using namespace std::chrono_literals;
using testutil::FakeProcess;
using testutil::HttpRequest;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";
// The server's grace period for requests still running at shutdown.
constexpr auto kGrace = 10s;

int64_t held(const FakeProcess& fake) {
  auto r = HttpRequest("GET", fake.url() + "/_admin/held");
  if (r.status != 200) return -1;
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("held", int64_t{-1}) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    auto w = writer::New(dir_ + "/books");
    scraper::Chapter c;
    c.Ref.Number = 1;
    c.Ref.Title = "Chapter 1: The Gate";
    c.Text = "The gate opened at dawn.\n\nNobody followed him.";
    ASSERT_TRUE(w->WriteChapter("the-gate", c));
  }
  void TearDown() override { testutil::RemoveTree(dir_); }

  std::string dir_;
};

TEST_F(ShutdownTest, SigtermDuringJobsAndNarrationEndsCleanly) {
  FakeProcess site("source_site.py", {"--generate-books", "3", "--chapters-per-book", "2"});
  FakeProcess kokoro("kokoro.py");
  ASSERT_TRUE(site.ok());
  ASSERT_TRUE(kokoro.ok());
  // Every book page and ranking page, and every speech, waits until released
  // (never, here).
  Json site_rules = Json::array({{{"path", "^/book/"}, {"hold", true}},
                                 {{"path", "sort-popular"}, {"hold", true}}});
  ASSERT_EQ(HttpRequest("POST", site.url() + "/_admin/faults", site_rules.dump()).status, 200);
  Json speech_rules = Json::array({{{"path", "^/v1/audio/speech"}, {"hold", true}}});
  ASSERT_EQ(HttpRequest("POST", kokoro.url() + "/_admin/faults", speech_rules.dump()).status, 200);

  int port = quillery::testutil::FreeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string log = dir_ + "/serve.log";
  std::vector<std::string> env = {"SCRAPER_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
                                  "SCRAPER_STATIC_ROOT=" + dir_ + "/books",
                                  "SCRAPER_SOURCE_URL=" + site.url(),
                                  "BROWSERLESS_URL_STRATEGY=direct",
                                  "KOKORO_URL=" + kokoro.url(),
                                  "LOG_LEVEL=debug",
                                  "PATH=/usr/bin:/bin"};
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kBinary.c_str()), const_cast<char*>("serve"), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (HttpRequest("GET", base + "/health").status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ready) kill(pid, SIGKILL);
  ASSERT_TRUE(ready) << readFile(log);

  EXPECT_EQ(HttpRequest("POST", base + "/scrape/book",
                        Json{{"url", site.url() + "/book/generated-novel-1"}}.dump())
                .status,
            202);
  EXPECT_EQ(HttpRequest("POST", base + "/ranking/refresh", "pages=1",
                        {{"Content-Type", "application/x-www-form-urlencoded"}})
                .status,
            200);
  // The narration request waits with its synthesis; its answer comes when
  // the server cuts it.
  std::thread narration([&] { (void)HttpRequest("POST", base + "/ui/audio/the-gate/1", "{}"); });
  bool all_held = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (held(site) >= 2 && held(kokoro) >= 1) {
      all_held = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(all_held) << "site held " << held(site) << ", kokoro held " << held(kokoro);

  auto start = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  pid_t got = 0;
  auto limit = start + kGrace + 1s;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  narration.join();
  std::string out = readFile(log);
  ASSERT_EQ(got, pid) << "still running " << kGrace.count() + 1 << " s after SIGTERM\n" << out;
  EXPECT_LE(took, kGrace + 1s);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // The last record counts the threads left: only the main one, and in the
  // race detector's build also the detector's own background thread.
#if defined(__SANITIZE_THREAD__)
  const char* want_threads = "2";
#else
  const char* want_threads = "1";
#endif
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(msg=exiting status=0 threads=(\d+))"))) << out;
  EXPECT_EQ(m[1], want_threads) << out;
}

}  // namespace
}  // namespace quillery
