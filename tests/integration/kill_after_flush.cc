// The quillery command with one fault injected: right after the file
// publisher has made its Nth batch durable, and before it renames the
// batch's files into place, the process writes their final paths (one a
// line) to the file QUILLERY_TEST_BATCH_PATHS names and kills itself with
// SIGKILL. N comes from QUILLERY_TEST_KILL_AT_BATCH. A test build only: it
// shows what a crash at the worst moment leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cli/app.h"
#include "writer/publisher.h"

int main(int argc, char** argv) {
  using namespace quillery;
  const char* at = std::getenv("QUILLERY_TEST_KILL_AT_BATCH");
  const char* out = std::getenv("QUILLERY_TEST_BATCH_PATHS");
  if (at == nullptr || out == nullptr) return 2;
  const int kill_at = std::atoi(at);
  const std::string out_path = out;
  std::atomic<int> batches{0};
  writer::SetBatchDurableHookForTesting([&](const std::vector<std::string>& paths) {
    if (++batches < kill_at) return;
    std::string text;
    for (const auto& p : paths) text += p + "\n";
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
    raise(SIGKILL);
  });
  auto log = std::make_shared<Logger>(cli::LogLevelFromEnv(stderr));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Status st = cli::Run(args, Context::Background(), log);
  if (st) return 0;
  return st.error().IsIncomplete() ? 2 : 1;
}
