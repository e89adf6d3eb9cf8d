// Drives a real headless Chromium through CDPSession. A small forwarder (the
// Browserless stand-in in forwarding mode) puts the Browserless-style address
// /devtools/browser?url=... in front of Chromium's own browser endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "browser/browser_client.h"
#include "browser/test_helpers.h"
#include "testutil/fake_process.h"

namespace quillery::browser {
namespace {

using namespace std::chrono_literals;

std::string FindChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// A headless Chromium with a fresh profile, in a process group of its own so
// that its helper processes go with it.
class Chromium {
 public:
  Chromium(const std::string& binary, const std::string& dir) : dir_(dir) {
    std::vector<std::string> args = {binary,
                                     "--headless",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking"};
    // Its sandbox refuses to start as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int log = open((dir + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }

  ~Chromium() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // helpers left behind
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }

  // ws://127.0.0.1:PORT/devtools/browser/ID once Chromium listens, or "".
  std::string WaitForEndpoint() {
    const std::string file = dir_ + "/profile/DevToolsActivePort";
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(file);
      std::string port, path;
      if (std::getline(in, port) && std::getline(in, path) && !path.empty()) {
        return "ws://127.0.0.1:" + port + path;
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

Result<Json> Must(Result<Json> r, const char* what) {
  if (!r) return Fail(Error(std::string(what) + ": " + r.error().message(), r.error()));
  return r;
}

TEST(ChromiumTest, SessionReadsAPageThroughDevTools) {
  const std::string binary = FindChromium();
  if (binary.empty()) GTEST_SKIP() << "chromium is not installed; skipping the real-browser test";
  const std::string dir = testutil::MakeTempDir();
  std::string html;
  {
    Chromium chromium(binary, dir);
    const std::string endpoint = chromium.WaitForEndpoint();
    ASSERT_FALSE(endpoint.empty()) << "chromium did not open its DevTools port; see " << dir;
    testutil::FakeProcess pages("page_server.py");
    testutil::FakeProcess forwarder("browserless.py", {"--forward-devtools", endpoint});
    ASSERT_TRUE(pages.ok());
    ASSERT_TRUE(forwarder.ok());
    const std::string page = pages.url() + "/gzip";

    auto client = NewCDPClient(Config{forwarder.url(), "", {}, 1});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = client->CDPSession(ctx, page, [&](const Context& c, CDPConn& conn) -> Status {
      auto target =
          Must(conn.Send(c, "Target.createTarget", Json{{"url", "about:blank"}}), "create target");
      if (!target) return Fail(target.error());
      const std::string target_id = (*target)["targetId"].get<std::string>();
      auto attached = Must(
          conn.Send(c, "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}),
          "attach");
      if (!attached) return Fail(attached.error());
      const std::string session = (*attached)["sessionId"].get<std::string>();
      auto nav =
          Must(conn.SendToSession(c, session, "Page.navigate", Json{{"url", page}}), "navigate");
      if (!nav) return Fail(nav.error());
      // Events are passed over by Send, so wait for the load by asking.
      for (int i = 0; i < 200; ++i) {
        auto state = Must(
            conn.SendToSession(c, session, "Runtime.evaluate",
                               Json{{"expression", "location.href + ' ' + document.readyState"},
                                    {"returnByValue", true}}),
            "ready state");
        if (!state) return Fail(state.error());
        if ((*state)["result"]["value"] == page + " complete") break;
        std::this_thread::sleep_for(50ms);
      }
      auto outer = Must(
          conn.SendToSession(
              c, session, "Runtime.evaluate",
              Json{{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}}),
          "evaluate");
      if (!outer) return Fail(outer.error());
      html = (*outer)["result"]["value"].get<std::string>();
      auto closed =
          Must(conn.Send(c, "Target.closeTarget", Json{{"targetId", target_id}}), "close target");
      if (!closed) return Fail(closed.error());
      return {};
    });
    cancel();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto seen = testing::GetJSON(forwarder.url() + "/_requests");
    ASSERT_EQ(seen["devtools"].size(), 1u);
    EXPECT_EQ(seen["devtools"][0]["target"], "/devtools/browser?url=" + page);
  }
  testutil::RemoveTree(dir);
  EXPECT_EQ(html, "<html><head></head><body>zipped page</body></html>");
}

}  // namespace
}  // namespace quillery::browser
