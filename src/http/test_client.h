// A raw HTTP/1.1 client for the server's tests: one TCP connection to the
// loopback address on which requests are written and replies read by hand,
// so tests can keep connections alive, pipeline, send slowly or go away.
// Not thread-safe; one per test thread.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace quillery::http::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFoldASCII(k, name)) return v;
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualFoldASCII(h.first, name)) return true;
    }
    return false;
  }
};

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A request with Host and, when there is a body, Content-Length.
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = "",
                   std::string_view extra_headers = "") {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return Send(req);
  }

  // Reads one reply; nullopt when the connection ends or nothing complete
  // arrives in time. A reply to HEAD has no body whatever its headers say.
  std::optional<Reply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                            bool head = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string head_text = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, eol);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (EqualFoldASCII(r.header("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        size_t le;
        while ((le = in_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t n = std::strtoul(in_.substr(0, le).c_str(), nullptr, 16);
        while (in_.size() < le + 2 + n + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += in_.substr(le + 2, n);
        in_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
      return r;
    }
    if (r.has("Content-Length")) {
      size_t n = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
      while (in_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = in_.substr(0, n);
      in_.erase(0, n);
      return r;
    }
    // Delimited by the end of the connection.
    while (fill(deadline)) {
    }
    r.body = std::move(in_);
    in_.clear();
    return r;
  }

  // Reads whatever arrives within the time; false once the peer has closed.
  std::string ReadSome(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (in_.empty()) fill(deadline);
    std::string out = std::move(in_);
    in_.clear();
    return out;
  }

  // Whether the server closes the connection within the time (bytes that
  // arrive before the end are dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (eof_) return true;
      if (!fill(deadline)) return eof_;
      in_.clear();
    }
  }

 private:
  // Reads more input; false on the end of the connection or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string in_;
};

}  // namespace quillery::http::testing
