// The quillery entry: reads the environment, builds the logger, the fetch
// clients, the source adapter and the library, installs signal handling and
// runs one command.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/app.h"
#include "http/http_server.h"
#include "server/covers.h"

namespace {

// The threads the process has, itself included.
int64_t threadCount() {
  int64_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillery;
  // Block the two signals before any thread starts, so that only the signal
  // watcher sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Before any server starts: the connection limit is a share of it.
  http::RaiseOpenFileLimit();

  auto log = std::make_shared<Logger>(cli::LogLevelFromEnv(stderr));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto [root, cancel] = WithCancel(Context::Background());
  // The first SIGINT or SIGTERM cancels the root context; later ones are
  // absorbed while the command winds down. At the end the watcher is woken
  // with a SIGTERM of our own and ends once asked to stop.
  std::jthread signals([set, c = cancel](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && !stop.stop_requested()) c();
    }
  });
  auto stop_signals = [&signals] {
    signals.request_stop();
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
  };

  Status st = cli::Run(args, root, log);
  int code = 0;
  if (!st && st.error().IsIncomplete()) {
    // The run went to its end, but not all of it arrived.
    log->Error("finished with failures", {{"summary", st.error().message()}});
    std::fflush(stdout);
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    code = 2;
  } else if (!st) {
    log->Error("fatal", {{"err", st.error()}});
    code = 1;
  }
  stop_signals();
  server::StopImageLibrary();
  // Every thread the command started has ended by now; the deadline timer
  // goes last. The count shows that none is left behind.
  StopDeadlineTimer();
  log->Debug("exiting", {{"status", code}, {"threads", threadCount()}});
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
