// Helpers shared by the browser module's tests: reading a stand-in's admin
// JSON and waiting for a condition without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/json.h"
#include "testutil/fake_process.h"

namespace quillery::browser::testing {

inline Json GetJSON(const std::string& url) {
  auto reply = testutil::HttpRequest("GET", url);
  auto j = ParseJSON(reply.body);
  return j ? *j : Json();
}

inline void Post(const std::string& url, const std::string& body = "") {
  testutil::HttpRequest("POST", url, body);
}

// Polls until pred holds or the limit passes; returns the last result.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// For a fixture's SetUp: fails the test when a stand-in is not running, and
// clears what each one recorded and the faults it was set to inject.
inline void ResetFakes(std::initializer_list<testutil::FakeProcess*> fakes) {
  for (auto* f : fakes) {
    ASSERT_TRUE(f->ok());
    Post(f->url() + "/_reset");
  }
}

// For a fixture's TearDownTestSuite: stops the stand-ins it started.
inline void StopFakes(std::initializer_list<testutil::FakeProcess**> fakes) {
  for (auto** f : fakes) {
    delete *f;
    *f = nullptr;
  }
}

inline bool StartsWithText(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace quillery::browser::testing
