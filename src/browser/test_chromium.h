// A headless Chromium for tests and benchmarks: a fresh profile, a DevTools
// port of its own, in a process group of its own so that its helper
// processes go with it. Found through QUILLERY_CHROMIUM, else as "chromium"
// or "chromium-browser" on PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillery::browser::testing {

inline std::string FindChromium() {
  if (const char* set = std::getenv("QUILLERY_CHROMIUM"); set != nullptr && *set != '\0') {
    return access(set, X_OK) == 0 ? set : "";
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = dir + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

class Chromium {
 public:
  // dir: a directory (made when missing) for the profile and the log.
  Chromium(const std::string& binary, const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {binary,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir + "/profile"};
    // Its sandbox refuses to start as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      // Its crash handler leaves the process group; a database of its own
      // names it (see Stop).
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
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

  ~Chromium() { Stop(SIGTERM); }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Ends the browser and every process of its group.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(-pid_, sig);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      int st;
      gone = waitpid(pid_, &st, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);  // helpers left behind
    if (!gone) {
      int st;
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    for (pid_t handler : CrashHandlers(dir_)) kill(handler, SIGKILL);
  }

  // The crash handler processes of the browser whose files are under dir.
  static std::vector<pid_t> CrashHandlers(const std::string& dir) {
    std::vector<pid_t> out;
    const std::string mark = "--database=" + dir + "/";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd;
      try {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        cmd.assign(std::istreambuf_iterator<char>(in), {});
      } catch (const std::ios_base::failure&) {
        continue;  // the process ended while its command line was read
      }
      if (cmd.find("chrome_crashpad_handler") != std::string::npos &&
          cmd.find(mark) != std::string::npos) {
        out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
      }
    }
    return out;
  }

  // The DevTools port once Chromium listens, or 0.
  int WaitForPort() {
    if (port_ > 0) return port_;
    const std::string file = dir_ + "/profile/DevToolsActivePort";
    for (int i = 0; i < 300; ++i) {
      std::ifstream in(file);
      std::string port, path;
      if (std::getline(in, port) && std::getline(in, path) && !path.empty()) {
        port_ = std::atoi(port.c_str());
        path_ = path;
        return port_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  // http://127.0.0.1:PORT, the base address of its DevTools endpoint.
  std::string BaseURL() {
    return WaitForPort() > 0 ? "http://127.0.0.1:" + std::to_string(port_) : "";
  }
  // ws://127.0.0.1:PORT/devtools/browser/ID, its browser WebSocket.
  std::string BrowserEndpoint() {
    return WaitForPort() > 0 ? "ws://127.0.0.1:" + std::to_string(port_) + path_ : "";
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string path_;
};

}  // namespace quillery::browser::testing
