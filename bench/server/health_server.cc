// The server as `serve` runs it, for load tests: listens on 127.0.0.1 at the
// port given as the only argument (0: any free port), prints "READY <port>"
// once it listens, and shuts down on SIGINT or SIGTERM.
// QUILLERY_BENCH_IO_THREADS, when set, overrides the number of I/O threads.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "server/server.h"

int main(int argc, char** argv) {
  using namespace quillery;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string port = argc > 1 ? argv[1] : "0";
  auto log = std::make_shared<Logger>(kLevelWarn);
  orchestrator::Config cfg;
  cfg.StaticRoot = "/nonexistent";
  server::Options opts;
  if (const char* n = std::getenv("QUILLERY_BENCH_IO_THREADS")) opts.http.io_threads = std::atoi(n);
  opts.on_listening = [](int p) {
    std::printf("READY %d\n", p);
    std::fflush(stdout);
  };
  auto srv = server::New("127.0.0.1:" + port, cfg, nullptr, log, "", "af_bella", opts);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread signals([&set, cancel = cancel] {
    int sig;
    sigwait(&set, &sig);
    cancel();
  });
  Status st = srv->ListenAndServe(ctx);
  signals.join();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
