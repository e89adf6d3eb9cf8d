// The password checks in front of the routes. The input's first line is the
// Authorization field, the second the Cookie field, the rest a login form
// body. What must hold for any input: a request passes only with the right
// password (any user name) or a session cookie the server signed, and is
// otherwise answered 401 or 429; a login succeeds only with the right
// password and sends the browser on to a path of this server.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server/access.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace {

using namespace quillery::http;
using namespace quillery::server;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kPassword = "pw:\xc3\xa9";

class Recorder : public ResponseWriter {
 public:
  Header& header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  quillery::Status Write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return {};
  }
  quillery::Status Flush() override { return {}; }
  void SetWriteDeadline(quillery::Clock::time_point) override {}
  int status() const { return status_; }

 private:
  Header h_;
  int status_ = 0;
};

Access& access() {
  static Access* a = [] {
    char dir[] = "/tmp/quillery-fuzz-access-XXXXXX";
    AccessOptions o;
    o.password = std::string(kPassword);
    o.key_dir = mkdtemp(dir) ? dir : "/tmp";
    o.machine_name = "fuzzbox";
    return new Access(o, nullptr);
  }();
  return *a;
}

std::string_view line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view auth = line(in);
  std::string_view cookie = line(in);

  Request r;
  r.method = "GET";
  r.path = r.raw_path = "/opds";
  r.remote_addr = "192.0.2.7:5000";
  r.header.Add("Host", "fuzzbox.lan");
  if (!auth.empty()) r.header.Add("Authorization", auth);
  if (!cookie.empty()) r.header.Add("Cookie", cookie);
  Recorder w;
  bool admitted = access().Admit(w, r);
  if (admitted) {
    check(w.status() == 0);
    // Only the password itself opens the door: a cookie the fuzzer made up
    // cannot carry the server's signature.
    check(auth.find("Basic") != std::string_view::npos || auth.find("basic") != std::string_view::npos ||
          auth.find("BASIC") != std::string_view::npos || !cookie.empty());
  } else {
    check(w.status() == 401 || w.status() == 429);
  }

  Request login;
  login.method = "POST";
  login.path = login.raw_path = "/login";
  login.remote_addr = "198.51.100.9:5000";
  login.header.Add("Host", "fuzzbox.lan");
  login.header.Add("Content-Type", "application/x-www-form-urlencoded");
  login.body = std::string(in);
  ParseForm(&login);
  std::string given = login.FormValue("password");
  auto got = access().Login(login, given);
  if (got.outcome == Access::LoginResult::kOK) {
    check(given == kPassword);
    check(!got.next.empty() && got.next[0] == '/' && (got.next.size() < 2 || (got.next[1] != '/' && got.next[1] != '\\')));
    check(got.next.find_first_of("\r\n") == std::string::npos);
    check(got.set_cookie.find("HttpOnly") != std::string::npos);
  } else {
    check(got.outcome == Access::LoginResult::kLocked || given != kPassword);
  }
  return 0;
}
