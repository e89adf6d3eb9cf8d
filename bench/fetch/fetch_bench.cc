// Fetches the same 10,000 URLs of 100 KB pages served by a loopback nginx,
// first through the direct client with a gate of 5, then with
// curl --parallel --parallel-max 5, and prints both wall times and their
// ratio. Usage: fetch_bench [pages] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "browser/browser_client.h"
#include "testutil/fake_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPageBytes = 100 * 1024;
constexpr int kMaxConcurrent = 5;

// Tells whether the loopback port is being listened on by making one TCP connection and dropping
// it at once; the Nginx constructor polls it.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Owns one nginx process group for the life of the object: the constructor writes the page and
// configuration under dir, starts the server and waits for it; the destructor stops and reaps it.
// The directory belongs to the caller and must outlive the object.
class Nginx {
 public:
  Nginx(const std::string& dir, int port) {
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/www").c_str(), 0755);
    // The tags take 12 + 14 = 26 bytes, so the file is exactly kPageBytes long, the size runClient
    // demands of every page.
    std::ofstream(dir + "/www/page.html")
        << "<html><body>" << std::string(kPageBytes - 26, 'x') << "</body></html>";
    std::ofstream conf(dir + "/nginx.conf");
    // With the daemon off, the forked pid stays the nginx master, which the destructor can signal
    // and wait for. The high keepalive_requests keeps nginx from closing reused connections early
    // (10,000 pages over 5 connections are 2,000 requests each), and try_files answers each
    // /page/N from the one file.
    conf << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log;\n"
         << (geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  sendfile on;\n"
         << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
         << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
         << "  scgi_temp_path " << dir << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n"
         << "    location /page/ { try_files /page.html =404; }\n  }\n}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
            static_cast<char*>(nullptr));
      // Reached when exec fails; _exit leaves without running the parent's exit handlers or
      // flushing its copied stdio buffers.
      _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first; the
    // destructor's kill relies on it.
    setpgid(pid_, pid_);
    // Up to 100 tries 50 ms apart, about 5 seconds, before the constructor returns regardless.
    for (int i = 0; i < 100 && !accepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    // The negative pid signals the whole group, workers included; the wait then reaps the master.
    kill(-pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time of fetching every URL through the direct client; -1 on failure.
double runClient(const std::vector<std::string>& urls) {
  using namespace quillery;
  auto client = browser::NewDirectHTTPClient(browser::Config{"", "", {}, kMaxConcurrent});
  std::atomic<size_t> next{0};
  std::atomic<size_t> bad{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  // More workers than slots, so the gate does the bounding.
  for (int w = 0; w < 2 * kMaxConcurrent; ++w) {
    workers.emplace_back([&] {
      // Each fetch_add hands an index to exactly one worker, and a worker stops at its first index
      // past the end.
      for (size_t i; (i = next.fetch_add(1)) < urls.size();) {
        browser::ContentRequest req;
        req.URL = urls[i];
        auto page = client->GetContent(Context::Background(), req);
        if (!page || page->size() != kPageBytes) {
          // Every bad page is counted, but a message appears just for the first, and then if it
          // was an error rather than a wrong size.
          if (bad.fetch_add(1) == 0 && !page)
            fprintf(stderr, "%s\n", page.error().message().c_str());
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  double s = seconds(Clock::now() - start);
  return bad == 0 ? s : -1;
}

double runCurl(const std::string& config) {
  auto start = Clock::now();
  auto r =
      quillery::testutil::RunCommand({"/usr/bin/curl", "--parallel", "--parallel-max",
                                      std::to_string(kMaxConcurrent), "-s", "-S", "-K", config});
  double s = seconds(Clock::now() - start);
  if (r.status != 0) {
    fprintf(stderr, "curl failed (%d): %s\n", r.status, r.err.c_str());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0) {
    printf("fetch_bench: needs /usr/sbin/nginx and /usr/bin/curl; skipped\n");
    return 0;
  }
  const std::string dir = quillery::testutil::MakeTempDir();
  const int port = quillery::testutil::FreeLoopbackPort();
  int status = 0;
  {
    // The inner scope stops nginx before RemoveTree deletes the directory it serves from.
    Nginx nginx(dir, port);
    std::vector<std::string> urls;
    std::ofstream cfg(dir + "/curl.cfg");
    for (int i = 0; i < pages; ++i) {
      urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/page/" + std::to_string(i));
      cfg << "url = \"" << urls.back() << "\"\noutput = \"/dev/null\"\n";
    }
    cfg.close();
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      double a = runClient(urls);
      double b = runCurl(dir + "/curl.cfg");
      if (a < 0 || b < 0) {
        status = 1;
        break;
      }
      ours.push_back(a);
      theirs.push_back(b);
      printf("round %d: direct client %.3f s, curl %.3f s, ratio %.2f\n", r + 1, a, b, a / b);
    }
    if (status == 0 && !ours.empty()) {
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      // The middle of three sorted rounds is index 1; with four it is index 2, the upper of the
      // two middle values. Each tool is sorted on its own, so the ratio compares medians, not
      // rounds.
      double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
      printf(
          "%d pages of %zu bytes, gate %d: direct client median %.3f s (%.0f pages/s), "
          "curl median %.3f s (%.0f pages/s), ratio %.2f (goal <= 1.20)\n",
          pages, kPageBytes, kMaxConcurrent, a, pages / a, b, pages / b, a / b);
    }
  }
  quillery::testutil::RemoveTree(dir);
  return status;
}
