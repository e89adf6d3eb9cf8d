/*
 * Runs child programs for the tests and talks HTTP to them over plain POSIX calls. A FakeProcess
 * forks a Python script, learns its port from the first output line and stops it on destruction;
 * its url() is what HttpRequest takes apart again. RunCommand instead waits for its child to end
 * and hands back both outputs.
 */
#include "testutil/fake_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifndef QUILLERY_SOURCE_DIR
#error "QUILLERY_SOURCE_DIR must be defined"
#endif

extern char** environ;

namespace quillery::testutil {

namespace {

// The pointers borrow from v's strings, so v must stay alive and unchanged until the exec. The
// exec calls require the closing null.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An inherited variable that extra also names is dropped, so the child sees one value: with
// "LOG_LEVEL=info" in extra, an inherited "LOG_LEVEL=debug" does not get through.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& x : extra) {
      if (x.substr(0, x.find('=')) == key) overridden = true;
    }
    if (!overridden) env.push_back(kv);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

}  // namespace

FakeProcess::FakeProcess(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> argv = {"python3", "-u",
                                   std::string(QUILLERY_SOURCE_DIR) + "/tests/fakes/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // In a group of its own, the script does not receive signals sent to the test's group, such as
    // Ctrl-C at a terminal.
    setpgid(0, 0);
    auto cargv = cStrings(argv);
    execvp("python3", cargv.data());
    // _exit skips the exit handlers and stream buffers copied from the parent by fork.
    _exit(127);
  }
  // While the parent held this write end, the read below would never see end of file from a script
  // that died early.
  close(out[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop notice the deadline even if the script prints
    // nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(out[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  // Keep draining the pipe so that the stand-in never blocks on a full pipe.
  int fd = out[0];
  // The thread owns the descriptor from here and holds no reference to the object, so it may
  // outlive it; it ends at end of file.
  std::thread([fd] {
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }).detach();
  // "READY 8123" gives 8123. Any other line, or none in time, leaves port_ at 0 and ok() false.
  if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
}

FakeProcess::~FakeProcess() {
  // With pid_ still -1, kill would signal every process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about a second (50 times 20 ms) for a clean exit before SIGKILL. Either way the child
  // is reaped and leaves no zombie.
  for (int i = 0; i < 50; ++i) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
}

std::string FakeProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

CommandResult RunCommand(const std::vector<std::string>& argv_in,
                         const std::vector<std::string>& env_extra,
                         const std::string& stdin_text) {
  CommandResult res;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return res;
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = mergedEnv(env_extra);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A copy of in[1] left open in the child would keep its own standard input from ever ending.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    auto cargv = cStrings(argv);
    auto cenv = cStrings(env);
    // execve does not search PATH, so the first argument must be a path to the program.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  close(in[1]);
  // Both outputs are polled together: draining one to its end first could leave the child blocked
  // on the other, full pipe.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives -1; one whose execve failed gives 127.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel pick a free one; getsockname then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillery-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveTree(const std::string& path) {
  // With an error code passed, a failed removal does not throw, and a missing path is no error.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpReply HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpReply reply;
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return reply;
  std::string rest = url.substr(scheme.size());
  std::string hostport = rest.substr(0, rest.find('/'));
  std::string target = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  std::string host = hostport.substr(0, hostport.rfind(':'));
  std::string port = hostport.substr(hostport.rfind(':') + 1);
  addrinfo hints{}, *ai = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0) return reply;
  int fd = socket(ai->ai_family, SOCK_STREAM, 0);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    freeaddrinfo(ai);
    close(fd);
    return reply;
  }
  freeaddrinfo(ai);
  // Asking the server to close lets the read loop below take end of stream as the end of the
  // reply.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
  }
  // A caller's own Content-Length is sent as given, even if it differs from the body's size.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (size_t done = 0; done < req.size();) {
    ssize_t n = write(fd, req.data() + done, req.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return reply;
  // The code follows the nine characters of "HTTP/1.1 ".
  reply.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = eol + 2;
  }
  std::string payload = raw.substr(end + 4);
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and p moves to
  // 10, where size 0 ends the loop.
  if (strcasecmp(reply.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    std::string decoded;
    size_t p = 0;
    for (;;) {
      size_t eol = payload.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(payload.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += payload.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    payload = decoded;
  }
  reply.body = payload;
  return reply;
}

}  // namespace quillery::testutil
