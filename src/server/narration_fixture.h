// The narration tests' fixture: a Server on a loopback port with its library
// in a temporary directory, narrating through the Kokoro-FastAPI stand-in
// (which speaks for real and can hold requests until released).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "http/test_client.h"
#include "server/server.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"
#include "writer/writer.h"

namespace quillery::server::testing {

using namespace std::chrono_literals;
using testutil::FakeProcess;
using testutil::HttpReply;
using testutil::HttpRequest;

inline constexpr char kPlain[] = "text/plain; charset=utf-8";

inline std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class NarrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kokoro_ = new FakeProcess("kokoro.py"); }
  static void TearDownTestSuite() {
    delete kokoro_;
    kokoro_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(kokoro_->ok());
    faults(Json::array());
    ASSERT_EQ(HttpRequest("POST", kokoro_->url() + "/_admin/reset", "{}").status, 200);
  }
  // Held requests must not keep the server's shutdown waiting.
  void TearDown() override { faults(Json::array()); }

  void startServer(Options opts = {}, std::string kokoroURL = "-") {
    h_.SetKokoroURL(kokoroURL == "-" ? kokoro_->url() : kokoroURL);
    h_.Start(std::move(opts));
  }

  // Stores a chapter as the scraper does: "# title", an empty line, the text.
  void chapter(const std::string& slug, int64_t n, const std::string& text) {
    scraper::Chapter c;
    c.Ref.Number = n;
    c.Ref.Title = "Chapter " + std::to_string(n);
    c.Text = text;
    ASSERT_TRUE(writer::New(h_.root())->WriteChapter(slug, c));
  }

  HttpReply post(const std::string& path, const std::string& body = "") {
    return HttpRequest("POST", h_.url(path), body, {{"Content-Type", "application/json"}});
  }
  HttpReply get(const std::string& path) { return HttpRequest("GET", h_.url(path)); }

  // Narrates and returns the answer's JSON (null when the answer is not 200).
  Json narrate(const std::string& path, const std::string& body = "") {
    auto r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = ParseJSON(r.body);
    return r.status == 200 && j ? *j : Json();
  }

  static void faults(const Json& rules) {
    ASSERT_EQ(HttpRequest("POST", kokoro_->url() + "/_admin/faults", rules.dump()).status, 200);
  }
  static Json kokoroJSON(const std::string& path) {
    auto j = ParseJSON(HttpRequest("GET", kokoro_->url() + path).body);
    return j ? *j : Json();
  }
  static int64_t speechCalls() {
    Json paths = kokoroJSON("/_admin/stats")["paths"];
    return paths.contains("/v1/audio/speech") ? paths["/v1/audio/speech"].get<int64_t>() : 0;
  }
  static std::string download(const std::string& filename) {
    return HttpRequest("GET", kokoro_->url() + "/v1/download/" + filename).body;
  }

  // Waits until the stand-in holds n requests; false after 10 s.
  static bool waitHeld(int64_t n) {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (kokoroJSON("/_admin/held")["held"] == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static void release() { HttpRequest("POST", kokoro_->url() + "/_admin/release", "{}"); }

  // Waits until n requests wait for another's synthesis; false after 10 s.
  bool waitWaiting(size_t n) {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (h_.server()->AudioWaiting() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::string holdSpeech() {
    faults(Json::array({{{"path", "^/v1/audio/speech$"}, {"hold", true}}}));
    return "";
  }

  static inline FakeProcess* kokoro_ = nullptr;
  ServerHarness h_;
};

}  // namespace quillery::server::testing
