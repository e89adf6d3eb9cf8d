// Makes thread creation fail on demand, for tests of what code does when the
// system has no thread left to give (RLIMIT_NPROC does not bind root, so it
// cannot stand in under CI).
//
// Linking the quillery_thread_failure library into a test binary puts a
// pthread_create in front of the C library's. It passes every call through
// until a FailThreadCreation is alive; then the first `allowed` calls still
// succeed and every later one fails with EAGAIN, which std::thread reports
// as std::system_error. Calls from every thread of the process count.
#pragma once

namespace quillery::testutil {

class FailThreadCreation {
 public:
  explicit FailThreadCreation(int allowed = 0);
  ~FailThreadCreation();
  FailThreadCreation(const FailThreadCreation&) = delete;
  FailThreadCreation& operator=(const FailThreadCreation&) = delete;

  // Creations refused so far.
  int refused() const;
};

}  // namespace quillery::testutil
