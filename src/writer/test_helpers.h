// Helpers shared by the writer module's tests: readable failure output for
// chapter rows and headings, and a limit on the size of the files the
// process may write, which stands in for a full disk. Test-only. Not
// thread-safe: withFileSizeLimit changes a setting of the whole process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <ostream>

#include "base/text.h"
#include "writer/writer.h"

namespace quillery::writer {

// Readable failure output.
inline void PrintTo(const TitleParts& t, std::ostream* os) {
  *os << Quote(t.Title) << " / " << Quote(t.Date);
}
inline void PrintTo(const ChapterInfo& c, std::ostream* os) {
  *os << c.Number << " " << Quote(c.Title) << " / " << Quote(c.Date);
}

namespace testing {

// Runs f with the largest file the process may write limited to `bytes`, as a
// stand-in for a full disk: writes past it fail with EFBIG.
template <typename F>
void WithFileSizeLimit(rlim_t bytes, F&& f) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  f();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
}

}  // namespace testing
}  // namespace quillery::writer
