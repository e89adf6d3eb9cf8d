// The fixture of the HTTP core's tests: HttpServerTest runs an HttpServer
// with the test's root handler on a free loopback port, records the core's
// log lines, and shuts the server down at the end of the test. Gate and
// waitDone let a test hold a handler and watch a request's context. Not
// thread-safe beyond what each member says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "http/http_server.h"

namespace quillery::http::testing {

// A latch a handler waits on until the test opens it (or a second passes
// ten times over, so a failing test cannot hang). Thread-safe.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds max = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a context to end, up to a limit; true when it did.
inline bool WaitDone(const Context& ctx, std::chrono::milliseconds max) {
  auto until = Clock::now() + max;
  while (!ctx.Done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void startServer(RootHandler h, HttpOptions opts = {}) {
    server_ = std::make_unique<HttpServer>(opts, std::move(h), log_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)server_->Shutdown(ctx);
    cancel();
    serving_.join();
    server_.reset();
  }

  std::vector<std::string> lines_;
  std::mutex lines_mu_;
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(kLevelDebug, [this](std::string_view l) {
    std::lock_guard<std::mutex> g(lines_mu_);
    lines_.emplace_back(l);
  });
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  Status served_;
  int port_ = 0;
};

}  // namespace quillery::http::testing
