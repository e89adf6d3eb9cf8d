/*
 * Checks path cleaning, the text and kind of errors, the sweep of stale temporaries and concurrent
 * directory creation. The last two work on real files in a temporary directory, which each removes
 * at its end. The sweep test needs real pids, one ended and two running, because the code under
 * test asks the system about them.
 */
#include "writer/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "testutil/fake_process.h"

namespace quillery::writer {
namespace {

TEST(FilesTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./static/books", "static/books"},
      {"static//books/", "static/books"},
      {"a/./b/../c", "a/c"},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//a//", "/a"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath(".", "slug"), "slug");
  EXPECT_EQ(JoinPath("lib/", "slug"), "lib/slug");
  EXPECT_EQ(JoinPath("", "slug"), "slug");
}

TEST(FilesTest, RemoveStaleTemporariesKeepsLiveOwnersAndOtherFiles) {
  std::string dir = testutil::MakeTempDir();
  // A pid that has just ended.
  pid_t dead = fork();
  // _exit leaves the child without running the exit handlers or flushing the buffered output it
  // inherited from the test program.
  if (dead == 0) _exit(0);
  int st;
  // Until it is reaped, an ended child still holds its pid and kill would find it, so its files
  // would be kept.
  waitpid(dead, &st, 0);
  std::string d = std::to_string(dead);
  std::string self = std::to_string(getpid());
  // A running process other than this one, so its file is kept by the kill check and not by the
  // comparison with getpid().
  std::string parent = std::to_string(getppid());
  mkdir((dir + "/vol-0").c_str(), 0755);
  mkdir((dir + "/vol-0/1-50").c_str(), 0755);
  mkdir((dir + "/vol-0/1-50/deeper").c_str(), 0755);
  // The flag says whether the file must survive. The "-z" name has a dead pid but no decimal
  // number after the dash, so it does not count as a temporary.
  const std::vector<std::pair<std::string, bool>> files = {
      {"/.metadata.yaml." + d + "-0.tmp", false},
      {"/vol-0/1-50/.chapter-3.md." + d + "-17.tmp", false},
      {"/vol-0/1-50/.chapter-4.md." + self + "-18.tmp", true},
      {"/vol-0/1-50/.chapter-5.md." + parent + "-1.tmp", true},
      {"/vol-0/1-50/chapter-3.md", true},
      {"/vol-0/1-50/.hidden", true},
      {"/vol-0/1-50/.x." + d + "-z.tmp", true},
      {"/vol-0/1-50/deeper/.chapter-6.md." + d + "-2.tmp", true},  // below the depth
  };
  for (const auto& [name, kept] : files) ASSERT_TRUE(WriteFileAtomic(dir + name, "x", 0644));
  // Depth 2 covers dir, vol-0 and 1-50; "deeper" would need 3.
  RemoveStaleTemporaries(dir, 2);
  for (const auto& [name, kept] : files) {
    struct stat sb;
    EXPECT_EQ(stat((dir + name).c_str(), &sb) == 0, kept) << name;
  }
  testutil::RemoveTree(dir);
}

TEST(FilesTest, OSErrorText) {
  Error e = OSError("open", "lib/x", ENOENT);
  EXPECT_EQ(e.message(), "open lib/x: no such file or directory");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_FALSE(OSError("open", "lib/x", EACCES).IsNotFound());
}

// Chapter workers create the same block directory at the same moment; none
// of them may fail because another one won.
TEST(FilesTest, MakeDirsRacingThreadsAllSucceed) {
  std::string tmp = testutil::MakeTempDir();
  for (int round = 0; round < 20; ++round) {
    std::string dir = tmp + "/r" + std::to_string(round) + "/vol-0/1-50";
    std::vector<std::thread> threads;
    // Ints, not bools: vector<bool> packs its elements into shared words, and threads writing
    // neighbours would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { ok[i] = MakeDirs(dir, 0755).has_value(); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << "round " << round << " thread " << i;
  }
  testutil::RemoveTree(tmp);
}

}  // namespace
}  // namespace quillery::writer
