// Starts one of the stand-in servers of tests/fakes/ (a Python script) on a
// free loopback port and stops it when the object goes away.
//
// A stand-in prints "READY <port>" on its first line of standard output once
// it listens; everything else it prints goes to its standard error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillery::testutil {

class FakeProcess {
 public:
  // script: a file name under tests/fakes/, e.g. "source_site.py".
  FakeProcess(const std::string& script, const std::vector<std::string>& args = {});
  ~FakeProcess();
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a command, returns its exit status (or -1), and captures both outputs.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         const std::string& stdin_text = "");

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

// A loopback TCP port that was free a moment ago, for a child process to listen on.
int FreeLoopbackPort();
void RemoveTree(const std::string& path);

// Plain blocking HTTP/1.1 client for tests: one request on a fresh connection.
struct HttpReply {
  int status = 0;  // 0 when the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};
HttpReply HttpRequest(const std::string& method, const std::string& url,
                      const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace quillery::testutil
