// Narration through the real binary: `quillery serve` narrates through the
// Kokoro-FastAPI stand-in, which speaks for real, and relays a 200 MiB
// download while its own resident memory is watched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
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
constexpr int64_t kMiB = 1 << 20;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// `quillery serve` on a free loopback port, its log in a file.
class Serve {
 public:
  Serve(const std::string& root, const std::string& kokoroURL, const std::string& log) {
    port_ = quillery::testutil::FreeLoopbackPort();
    std::vector<std::string> env = {"SCRAPER_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                    "SCRAPER_STATIC_ROOT=" + root, "KOKORO_URL=" + kokoroURL,
                                    "LOG_LEVEL=info", "PATH=/usr/bin:/bin"};
    pid_ = fork();
    if (pid_ == 0) {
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
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      if (HttpRequest("GET", url("/health")).status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Serve() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

struct Relay {
  int status = 0;
  std::string head;
  int64_t bytes = 0;
  std::string sha256;
  int64_t peak_kib = -1;  // the server's highest resident size during the relay
};

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// GETs the path and reads the body as it comes, hashing it and keeping none
// of it. After `pause_after` bytes it stops reading for a second, long enough
// for a server that buffers to take in much of the file.
Relay download(int port, const std::string& path, pid_t server, int64_t pause_after) {
  Relay out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return out;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return out;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(256 << 10);
  std::string pending;
  bool in_body = false, paused = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (!in_body) {
      pending.append(got);
      size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      out.head = pending.substr(0, end);
      out.status = std::atoi(out.head.c_str() + 9);
      got = std::string_view(pending).substr(end + 4);
      in_body = true;
    }
    EVP_DigestUpdate(md, got.data(), got.size());
    out.bytes += static_cast<int64_t>(got.size());
    if (!paused && out.bytes >= pause_after) {
      paused = true;
      std::this_thread::sleep_for(1s);
      out.peak_kib = std::max(out.peak_kib, statusKiB(server, "VmRSS"));
    }
    pending.clear();
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  out.sha256 = hex(digest, len);
  out.peak_kib = std::max(out.peak_kib, statusKiB(server, "VmHWM"));
  return out;
}

class NarrationBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    ASSERT_TRUE(kokoro_.ok());
    auto w = writer::New(dir_);
    for (int n = 1; n <= 2; ++n) {
      scraper::Chapter c;
      c.Ref.Number = n;
      c.Ref.Title = "Chapter " + std::to_string(n) + ": The Gate";
      c.Text =
          "The gate opened at dawn, and **Lin_Feng** walked through it.\n\n"
          "Nobody followed him.";
      ASSERT_TRUE(w->WriteChapter("the-gate", c));
    }
  }
  void TearDown() override { testutil::RemoveTree(dir_); }

  void faults(const Json& rules) {
    ASSERT_EQ(HttpRequest("POST", kokoro_.url() + "/_admin/faults", rules.dump()).status, 200);
  }

  Json narrate(const Serve& s, int n) {
    auto r = HttpRequest("POST", s.url("/ui/audio/the-gate/" + std::to_string(n)), "{}",
                         {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = ParseJSON(r.body);
    return j ? *j : Json();
  }

  std::string dir_;
  FakeProcess kokoro_{"kokoro.py"};
};

TEST_F(NarrationBinaryTest, NarratesAChapterWithRealSpeech) {
  Serve s(dir_, kokoro_.url(), dir_ + "/serve.log");
  ASSERT_TRUE(s.ready());
  auto text = HttpRequest("GET", s.url("/ui/chapter-text/the-gate/1"));
  EXPECT_EQ(text.body,
            "Chapter 1: The Gate\n\nThe gate opened at dawn, and LinFeng walked through it.\n\n"
            "Nobody followed him.");
  Json j = narrate(s, 1);
  ASSERT_TRUE(j.is_object());
  auto audio = HttpRequest("GET", s.url(j["url"].get<std::string>()));
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.header("Content-Type"), "audio/mpeg");
  // An ID3 tag naming what was spoken, then MPEG audio frames.
  ASSERT_GT(audio.body.size(), 10000u);
  EXPECT_EQ(audio.body.substr(0, 3), "ID3");
  EXPECT_NE(audio.body.find(std::string("input\0", 6) + text.body), std::string::npos);
  size_t tag = 10 + ((audio.body[6] & 0x7f) << 21 | (audio.body[7] & 0x7f) << 14 |
                     (audio.body[8] & 0x7f) << 7 | (audio.body[9] & 0x7f));
  ASSERT_LT(tag + 2, audio.body.size());
  EXPECT_EQ(static_cast<unsigned char>(audio.body[tag]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(audio.body[tag + 1]) & 0xE0, 0xE0);
  EXPECT_TRUE(
      audio.body ==
      HttpRequest("GET", kokoro_.url() + "/v1/download/" + j["filename"].get<std::string>()).body);
}

// The proxy relays as it receives: a 200 MiB narration passes while the
// server's resident memory grows by less than 16 MiB, even while the reader
// pauses and the stand-in keeps sending.
TEST_F(NarrationBinaryTest, Relays200MiBInBoundedMemory) {
  Serve s(dir_, kokoro_.url(), dir_ + "/serve.log");
  ASSERT_TRUE(s.ready());
  // A first small relay, so that everything a relay sets up once exists.
  Json small = narrate(s, 2);
  auto warm = download(s.port(), small["url"].get<std::string>(), s.pid(), 1 << 30);
  ASSERT_EQ(warm.status, 200);

  constexpr int64_t kSize = 200 * kMiB;
  faults(Json::array({{{"path", "^/v1/audio/speech$"}, {"pad_to", kSize}}}));
  Json big = narrate(s, 1);
  ASSERT_TRUE(big.is_object());
  Json info = ParseJSON(HttpRequest("GET", kokoro_.url() + "/_admin/files/" +
                                               big["filename"].get<std::string>())
                            .body)
                  .value_or(Json());
  ASSERT_EQ(info["size"], kSize);

  // The peak from here on, against the resident size now.
  { std::ofstream("/proc/" + std::to_string(s.pid()) + "/clear_refs") << "5"; }
  const int64_t before = statusKiB(s.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  Relay r = download(s.port(), big["url"].get<std::string>(), s.pid(), 16 * kMiB);
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << r.head;
  EXPECT_EQ(r.bytes, kSize);
  EXPECT_EQ(r.sha256, info["sha256"].get<std::string>());
  const int64_t growth = r.peak_kib - before;
  std::cout << "relay of 200 MiB: resident " << before / 1024.0 << " MiB before, peak "
            << r.peak_kib / 1024.0 << " MiB, growth " << growth / 1024.0 << " MiB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory in quarantine, so the bound holds only
  // in the normal build; here the relay itself is checked.
  std::cout << "memory bound not checked under a sanitizer\n";
#else
  EXPECT_LT(growth, 16 * 1024) << "KiB";
#endif
}

}  // namespace
}  // namespace quillery
