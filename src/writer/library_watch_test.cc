// Tests of the LibraryCache's watches: changes seen by their events alone,
// lost event queues, changes by other processes, and the watches kept.
#include "writer/library_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "testutil/fake_process.h"
#include "writer/library_cache.h"
#include "writer/test_library_cache.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using testing::LibraryCacheTest;

// The names in a directory ("." and ".." left out).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The kernel's watches of this process's inotify instances, from their
// /proc/self/fdinfo entries.
size_t kernelWatches() {
  size_t n = 0;
  for (const std::string& fd : entries("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + fd, ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

TEST_F(LibraryCacheTest, AChapterRewrittenInPlaceIsSeen) {
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "events alone" : "watched");
    useLibrary(alone ? "lib-alone" : "lib-watched", alone ? eventsAlone() : isWatched());
    writeMetadata(meta("a", "Alpha"));
    for (int n = 1; n <= 60; ++n) writeChapter("a", n, "Chapter " + std::to_string(n), 0, true);
    ASSERT_EQ(cache_->ListChapters("a")->size(), 60u);
    ASSERT_TRUE(cache_->ListBooks());
    const std::string file = path("a/vol-0/1-50/chapter-7.md");
    const struct timespec block_time = mTime("a/vol-0/1-50");

    // Written without a rename, and still open: each write is an event.
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string half = "# Chapter 7: Being written\n";
    ASSERT_EQ(write(fd, half.data(), half.size()), ssize_t(half.size()));
    auto before = cache_->stats();
    auto list = cache_->ListChapters("a");
    EXPECT_EQ((*list)[6].Title, "Chapter 7: Being written");
    // Its block alone is read again.
    EXPECT_EQ(cache_->stats().headings_read - before.headings_read, 50u);
    EXPECT_EQ(cache_->stats().dirs_listed - before.dirs_listed, 1u);

    const std::string done = "\n\n# Chapter 7: Done\n\nThe text.\n";
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, done.data(), done.size(), 0), ssize_t(done.size()));
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ((*cache_->ListChapters("a"))[6].Title, "Chapter 7: Done");
    const struct timespec after = mTime("a/vol-0/1-50");
    EXPECT_TRUE(after.tv_sec == block_time.tv_sec && after.tv_nsec == block_time.tv_nsec)
        << "the block directory did not change";
    expectSame({"a"});
  }
}

TEST_F(LibraryCacheTest, ALostEventQueueRereadsEverything) {
  int64_t max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0 || max_events > (1 << 20)) GTEST_SKIP() << "queue of " << max_events;
  useLibrary("lib", eventsAlone());
  writeMetadata(meta("a", "Alpha"));
  writeMetadata(meta("b", "Beta"));
  for (int n = 1; n <= 3; ++n) writeChapter("a", n, "Chapter " + std::to_string(n));
  expectSame({"a", "b", "c"});
  const size_t fds = entries("/proc/self/fd").size();

  // The queue is filled with attribute events of two chapter files by turns
  // (the kernel merges only repeats of the last event)...
  for (int64_t i = 0; i <= max_events; ++i) {
    setMTime("a/vol-0/1-50/chapter-" + std::to_string(1 + i % 2) + ".md", base_, i);
  }
  // ...so that the events of these changes are lost.
  writeChapter("a", 4, "Chapter 4");
  putInPlace("a/vol-0/1-50/chapter-2.md", "# Chapter 2: In place\n");
  writeMetadata(meta("b", "Beta, renamed"));
  writeMetadata(meta("c", "Gamma"));
  writeChapter("c", 1, "Chapter 1");
  expectSame({"a", "b", "c"});
  auto st = cache_->stats();
  EXPECT_EQ(st.overflows, 1u);
  EXPECT_EQ(st.watches, kernelWatches()) << "a new instance, watching what was read";
  EXPECT_EQ(entries("/proc/self/fd").size(), fds) << "the old instance was closed";

  // The new instance reports.
  writeChapter("a", 5, "Chapter 5");
  remove("b/metadata.yaml");
  expectSame({"a", "b", "c"});
}

TEST_F(LibraryCacheTest, SeesWhatAnotherProcessChanges) {
  // By hand, with the shell's tools, as a user or another program would.
  const std::string script = R"(set -e
cd "$1"
printf '# Chapter 4: From afar\n\nText.\n' > a/vol-0/1-50/.part
mv a/vol-0/1-50/.part a/vol-0/1-50/chapter-4.md
printf '# Chapter 2: Rewritten in place\n' > a/vol-0/1-50/chapter-2.md
rm a/vol-0/1-50/chapter-3.md
mkdir -p a/vol-0/51-100 a/vol-1/1-50
printf '# Chapter 51\n' > a/vol-0/51-100/chapter-51.md
printf '# Chapter 1 again\n' > a/vol-1/1-50/chapter-1.md
printf 'slug: b\ntitle: Beta from afar\n' > b/metadata.yaml
mkdir -p c/vol-0/1-50
printf '# One\n' > c/vol-0/1-50/chapter-1.md
printf 'slug: c\ntitle: Gamma\n' > c/metadata.yaml
mv b old-b
mkdir -p b/vol-0/1-50
printf '# Chapter 3: Anew\n' > b/vol-0/1-50/chapter-3.md
printf 'slug: b\ntitle: Beta again\n' > b/metadata.yaml
)";
  const std::vector<std::string> slugs = {"a", "b", "c", "old-b"};
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "events alone" : "watched");
    useLibrary(alone ? "lib-alone" : "lib-watched", alone ? eventsAlone() : isWatched());
    writeMetadata(meta("a", "Alpha"));
    writeMetadata(meta("b", "Beta"));
    for (int n = 1; n <= 3; ++n) writeChapter("a", n, "Chapter " + std::to_string(n));
    writeChapter("b", 1, "Chapter 1");
    expectSame(slugs);
    auto r = testutil::RunCommand({"/bin/sh", "-c", script, "sh", root_});
    ASSERT_EQ(r.status, 0) << r.err;
    expectSame(slugs);
    auto a = cache_->ListChapters("a");
    auto two = std::find_if(a->begin(), a->end(), [](const auto& c) { return c.Number == 2; });
    ASSERT_NE(two, a->end());
    EXPECT_EQ(two->Title, "Chapter 2: Rewritten in place");
  }
}

TEST_F(LibraryCacheTest, WatchesOnlyWhatItKeeps) {
  cache_.reset();
  const size_t fds = entries("/proc/self/fd").size();
  ASSERT_EQ(kernelWatches(), 0u);
  useLibrary("lib", isWatched());
  for (const char* s : {"a", "b", "c"}) {
    writeMetadata(meta(s, s));
    for (int n : {1, 51, 101}) writeChapter(s, n, "Chapter " + std::to_string(n), 0, true);
  }
  expectSame({"a", "b", "c", "nope"});
  // The root; per book its directory, its volume and its three blocks.
  EXPECT_EQ(cache_->stats().watches, 1u + 3u * 5u);
  EXPECT_EQ(kernelWatches(), cache_->stats().watches);

  remove("b");
  expectSame({"a", "b", "c"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u);
  remove("a/vol-0/51-100");
  expectSame({"a", "c"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u - 1u);
  EXPECT_EQ(kernelWatches(), cache_->stats().watches);

  // A book renamed is another book; the old name's watches go.
  fs::rename(path("c"), path("d"));
  bump("");
  expectSame({"a", "c", "d"});
  EXPECT_EQ(cache_->stats().watches, 1u + 2u * 5u - 1u);
  EXPECT_EQ(kernelWatches(), cache_->stats().watches);

  cache_.reset();
  EXPECT_EQ(kernelWatches(), 0u);
  EXPECT_EQ(entries("/proc/self/fd").size(), fds) << "no descriptor left open";
}

}  // namespace
}  // namespace quillery::writer
