// The quillery entry: reads the environment, builds the logger, the fetch
// clients, the source adapter and the library, installs signal handling and
// runs one command.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
  // absorbed while the command winds down.
  std::thread([set, c = cancel]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) c();
    }
  }).detach();

  Status st = cli::Run(args, root, log);
  if (!st && st.error().IsIncomplete()) {
    // The run went to its end, but not all of it arrived.
    log->Error("finished with failures", {{"summary", st.error().message()}});
    std::fflush(stdout);
    std::string line = st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    _exit(2);
  }
  if (!st) {
    log->Error("fatal", {{"err", st.error()}});
    std::fflush(stdout);
    _exit(1);
  }
  std::fflush(stdout);
  _exit(0);
}
