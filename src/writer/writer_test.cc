/*
 * Runs a Writer against a real temporary directory and checks both what its calls return and what
 * they leave on the disk. The tests share the WriterTest fixture: w_ writes under root_, which is
 * the "lib" directory inside tmp_, and put and get take paths relative to root_, so "../x" lands
 * beside the library. Files made with put stand for what the Writer did not write itself, such as
 * broken metadata or stray names, while listTree gives the resulting tree, with directories ending
 * in "/". Failures are provoked through the file system: a plain file where a directory is needed,
 * a directory where a file is needed, or a file size limit.
 */
#include "writer/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/text.h"
#include "testutil/fake_process.h"
#include "writer/test_helpers.h"
#include "writer/test_writer.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using scraper::BookMeta;
using scraper::Chapter;
using scraper::ChapterRef;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WithFileSizeLimit;
using testing::WriterTest;

// The block names follow from division that truncates toward zero: lo = (number - 1) / 50 * 50 + 1
// and hi = lo + 49. Number 120 gives 119 / 50 = 2, so 101-150; number 0 gives -1 / 50 = 0, so it
// shares 1-50 with chapter 1; -49 gives -50 / 50 = -1, so -49-0. The last two rows need more than
// 64 bits: INT64_MAX has a block end above the type's range, and INT64_MIN - 1 would overflow.
TEST_F(WriterTest, ChapterPathsByVolumeAndBlock) {
  struct Case {
    int64_t volume, number;
    std::string path;
  } cases[] = {
      {0, 1, "vol-0/1-50/chapter-1.md"},
      {0, 50, "vol-0/1-50/chapter-50.md"},
      {0, 51, "vol-0/51-100/chapter-51.md"},
      {0, 120, "vol-0/101-150/chapter-120.md"},
      {0, 0, "vol-0/1-50/chapter-0.md"},
      {0, -1, "vol-0/1-50/chapter--1.md"},
      {0, -49, "vol-0/-49-0/chapter--49.md"},
      {0, -100, "vol-0/-99--50/chapter--100.md"},
      {3, 7, "vol-3/1-50/chapter-7.md"},
      {-1, 7, "vol--1/1-50/chapter-7.md"},
      {0, INT64_MAX,
       "vol-0/9223372036854775801-9223372036854775850/chapter-9223372036854775807.md"},
      {0, INT64_MIN,
       "vol-0/-9223372036854775799--9223372036854775750/chapter--9223372036854775808.md"},
  };
  // Collects the expected files and their parent directories over all cases, to be compared with
  // the whole tree at the end.
  std::set<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(w_->WriteChapter("b", makeChapter(c.number, "T", "x", c.volume)));
    EXPECT_TRUE(fs::is_regular_file(root_ + "/b/" + c.path)) << c.path;
    // Only Number and Volume name the file.
    EXPECT_TRUE(
        w_->ChapterExists("b", ChapterRef{c.number, "other", "https://elsewhere/", c.volume}));
    // The next volume must not hold this chapter. For the row {-1, 7} that is volume 0, so a row
    // {0, 7} placed before it would make this check fail.
    EXPECT_FALSE(w_->ChapterExists("b", ChapterRef{c.number, "T", "", c.volume + 1}));
    std::string p = "b/" + c.path;
    want.insert(p);
    // Adds each parent directory in the form listTree uses: "b/vol-0/1-50/chapter-1.md" yields
    // "b/", "b/vol-0/" and "b/vol-0/1-50/". Cases that share a block add the same entries again,
    // which the set absorbs.
    for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) {
      want.insert(p.substr(0, s + 1));
    }
  }
  // Nothing else is left: no temporary files.
  std::vector<std::string> tree = listTree(root_);
  EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), want);
}

// The heading is stored exactly as given and split only when listed: the leading "1 " is dropped
// and "2 years ago" moves into Date, while ReadChapter still returns the raw line.
TEST_F(WriterTest, ChapterFileAndItsListing) {
  ASSERT_TRUE(w_->WriteChapter("b", makeChapter(1, "1 Chapter 1: Dawn 2 years ago", "Hello")));
  EXPECT_EQ(get("b/vol-0/1-50/chapter-1.md"), "# 1 Chapter 1: Dawn 2 years ago\n\nHello\n");
  EXPECT_EQ(*w_->ReadChapter("b", 1), "# 1 Chapter 1: Dawn 2 years ago\n\nHello\n");
  EXPECT_THAT(w_->ListChapters("b"), ElementsAre(ChapterInfo{1, "Chapter 1: Dawn", "2 years ago"}));

  // A second write replaces the first whole.
  ASSERT_TRUE(w_->WriteChapter("b", makeChapter(1, "Again", "Short")));
  // The new text is shorter than the old one, so a write in place without truncation would leave a
  // tail of the first version here.
  EXPECT_EQ(*w_->ReadChapter("b", 1), "# Again\n\nShort\n");
  EXPECT_EQ(w_->CountChapters("b"), 1);
}

TEST_F(WriterTest, ListingNameRules) {
  put("b/vol-0/1-50/chapter-2.md", "# Two");
  put("b/vol-0/1-50/chapter-1.md", "# One");
  put("b/vol-0/1-50/chapter-007.md", "# Seven");
  put("b/vol-0/1-50/chapter-+3.md", "# Three");
  put("b/vol-0/1-50/chapter--4.md", "# Minus four");
  put("b/vol-0/1-50/chapter-x.md", "# counted, not listed");
  put("b/vol-0/1-50/chapter-.md", "# counted, not listed");
  put("b/vol-0/1-50/chapter-99999999999999999999.md", "# counted, out of range");
  put("b/vol-0/1-50/chapter-1.MD", "# wrong suffix");
  put("b/vol-0/1-50/Chapter-1.md", "# wrong prefix");
  put("b/vol-0/1-50/notes.txt", "x");
  put("b/vol-0/1-50/.chapter-8.md.123-0.tmp", "# a crash leftover");
  put("b/vol-0/51-100/chapter-51.md", "# Fifty-one");
  put("b/vol-0/misc/chapter-9.md", "# block name without a dash");
  put("b/vol-1/1-50/chapter-1.md", "# Volume one");
  put("b/volume-2/1-50/chapter-3.md", "# not a volume directory");
  put("b/vol-0/1-50/sub/chapter-10.md", "# too deep");
  put("b/chapter-11.md", "# too shallow");
  // These two names match the directory patterns but are plain files, so a scan has to skip them
  // and go on instead of failing.
  put("b/vol-5", "a file, not a directory");
  put("b/vol-0/7-7", "a file, not a directory");
  // A link to a volume directory is not followed. If it were, the nine matching entries of vol-0
  // would be counted a second time, giving 19.
  fs::create_symlink(root_ + "/b/vol-0", root_ + "/b/vol-9");

  // Eight matching names in vol-0/1-50, one in vol-0/51-100 and one in vol-1/1-50. The listing
  // below has seven, because "x", the empty number and the 20-digit number drop out.
  EXPECT_EQ(w_->CountChapters("b"), 10);
  auto list = w_->ListChapters("b");
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& c : list) got.emplace_back(c.Number, c.Title);
  // Sorting a copy by number and then title fixes the order of the two chapters numbered 1. The
  // order ListChapters itself returned is checked on the untouched list further down.
  std::sort(got.begin(), got.end());  // equal numbers may come in either order
  EXPECT_THAT(got, ElementsAre(std::pair<int64_t, std::string>{-4, "Minus four"},
                               std::pair<int64_t, std::string>{1, "One"},
                               std::pair<int64_t, std::string>{1, "Volume one"},
                               std::pair<int64_t, std::string>{2, "Two"},
                               std::pair<int64_t, std::string>{3, "Three"},
                               std::pair<int64_t, std::string>{7, "Seven"},
                               std::pair<int64_t, std::string>{51, "Fifty-one"}));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].Number, list[i].Number);

  EXPECT_TRUE(w_->ListChapters("absent").empty());
  EXPECT_EQ(w_->CountChapters("absent"), 0);
}

// Large listings are read by several threads; the rows must be the same.
TEST_F(WriterTest, LargeListings) {
  // Chapter 120 lands in block 101-150 and the last one, 450, in 401-450, so the listing has to
  // merge nine directories into one sorted result.
  const int kChapters = 450, kBooks = 70;
  for (int n = 1; n <= kChapters; ++n) {
    std::string rel = "big/vol-0/" + std::to_string((n - 1) / 50 * 50 + 1) + "-" +
                      std::to_string((n - 1) / 50 * 50 + 50) + "/chapter-" + std::to_string(n) +
                      ".md";
    // For n = 12 the heading is "# 12 Chapter 12 4 days ago", since 12 % 9 + 1 = 4, and it must be
    // listed as title "Chapter 12" with date "4 days ago". As the text differs by chapter, a row
    // that received another file's heading shows up.
    put(rel, "# " + std::to_string(n) + " Chapter " + std::to_string(n) + " " +
                 std::to_string(n % 9 + 1) + " days ago\n\ntext\n");
  }
  put("big/vol-0/1-50/chapter-bad.md", "# not listed");
  auto list = w_->ListChapters("big");
  ASSERT_EQ(list.size(), static_cast<size_t>(kChapters));
  for (int n = 1; n <= kChapters; ++n) {
    EXPECT_EQ(list[n - 1], (ChapterInfo{n, "Chapter " + std::to_string(n),
                                        std::to_string(n % 9 + 1) + " days ago"}));
  }
  EXPECT_EQ(w_->CountChapters("big"), kChapters + 1);

  // Titles run from T1000 to T1069. The equal width makes byte order agree with numeric order, so
  // book b is expected at a fixed index.
  for (int b = 0; b < kBooks; ++b) {
    put("book-" + std::to_string(b) + "/metadata.yaml",
        "slug: book-" + std::to_string(b) + "\ntitle: T" + std::to_string(1000 + b) +
            "\nauthor: A\nsource_url: u\n");
  }
  // The unclosed list does not parse, so this book becomes an empty record. Its empty title sorts
  // first and shifts the others by one, hence the b + 1 below.
  put("broken/metadata.yaml", "title: [\n");
  auto books = w_->ListBooks();
  ASSERT_TRUE(books.has_value());
  ASSERT_EQ(books->size(), static_cast<size_t>(kBooks + 1));
  EXPECT_EQ((*books)[0], BookMeta{});
  for (int b = 0; b < kBooks; ++b) {
    EXPECT_EQ((*books)[b + 1].Title, "T" + std::to_string(1000 + b));
    EXPECT_EQ((*books)[b + 1].Slug, "book-" + std::to_string(b));
  }
}

// A refused slug must neither read nor change anything, inside the root or beside it. Reads answer
// as for an absent book, except ReadChapter, which fails like the writes with the slug quoted in
// its message.
TEST_F(WriterTest, RefusedSlugs) {
  // Data beside the root that a slug escaping it would reach.
  put("../metadata.yaml", "slug: outside\ntitle: Outside\nauthor: x\nsource_url: u\n");
  put("../vol-0/1-50/chapter-1.md", "# Outside");
  put("ok/vol-0/1-50/chapter-1.md", "# Inside");
  // The snapshot covers tmp_, not just root_, so that a file or directory created outside the
  // library would show up in the comparison at the end.
  std::vector<std::string> before = listTree(tmp_);
  // Some of these would resolve to existing places if joined to the root: ".." to the data put
  // beside it, "../lib" back to the root itself, and "ok/." to the existing book "ok".
  const std::string slugs[] = {"", ".", "..", "a/b", "/", "../lib", "a\\b", "\\", "ok/."};
  for (const auto& slug : slugs) {
    SCOPED_TRACE(Quote(slug));
    auto meta = w_->ReadMetadata(slug);
    // Two layers: the call succeeds, and the optional inside it is empty. A refusal is not
    // reported as an error here.
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->has_value());
    EXPECT_FALSE(w_->ChapterExists(slug, ChapterRef{1, "", "", 0}));
    EXPECT_TRUE(w_->ListChapters(slug).empty());
    EXPECT_EQ(w_->CountChapters(slug), 0);
    auto read = w_->ReadChapter(slug, 1);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message(), HasSubstr(Quote(slug)));
    BookMeta m;
    m.Slug = slug;
    auto wm = w_->WriteMetadata(m);
    ASSERT_FALSE(wm.has_value());
    EXPECT_THAT(wm.error().message(), HasSubstr(Quote(slug)));
    auto wc = w_->WriteChapter(slug, makeChapter(1, "T", "x"));
    ASSERT_FALSE(wc.has_value());
    EXPECT_THAT(wc.error().message(), HasSubstr(Quote(slug)));
  }
  EXPECT_EQ(listTree(tmp_), before);
  // The plain name "ok" still works, so the refusal of "ok/." comes from its spelling and not from
  // the book.
  EXPECT_TRUE(w_->ChapterExists("ok", ChapterRef{1, "", "", 0}));
}

// Both listings look only at book directories, but they differ on what counts as metadata. For
// "dir-meta", where metadata.yaml is a directory, LocalSlugs reports the name while ListBooks
// leaves the book out. "broken" appears in both, as an empty record in ListBooks.
TEST_F(WriterTest, ListBooksAndLocalSlugs) {
  auto none = w_->ListBooks();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(w_->LocalSlugs().empty());

  const std::pair<std::string, std::string> written[] = {
      {"s-b", "b"}, {"s-B-upper", "B"}, {"s-A-acute", "\xC3\x81ngel"}, {"s-a", "a"}};
  for (const auto& [slug, title] : written) {
    BookMeta m;
    m.Slug = slug;
    m.Title = title;
    ASSERT_TRUE(w_->WriteMetadata(m));
  }
  put("broken/metadata.yaml", "title: [unclosed\n");
  put("no-metadata/vol-0/1-50/chapter-1.md", "# x");
  put("plain-file", "not a book");
  put("dir-meta/metadata.yaml/x", "metadata.yaml is a directory");
  // Puts the cache folder and the ranking file into the root, where neither may be taken for a
  // book.
  ASSERT_TRUE(w_->WriteRankingPageCache(1, "<html>"));
  ASSERT_TRUE(w_->WriteRanking({RankingItem{1, "s", "T", "", "", "", {}, ""}}));

  auto books = w_->ListBooks();
  ASSERT_TRUE(books.has_value());
  std::vector<std::string> titles;
  for (const auto& b : *books) titles.push_back(b.Title);
  // Byte order; the broken metadata is an empty record, so it sorts first.
  EXPECT_THAT(titles, ElementsAre("", "B", "a", "b", "\xC3\x81ngel"));
  EXPECT_EQ((*books)[0], BookMeta{});

  EXPECT_EQ(w_->LocalSlugs(),
            (std::set<std::string>{"broken", "dir-meta", "s-A-acute", "s-B-upper", "s-a", "s-b"}));

  // A root that is not a directory is a failure.
  Writer file_root(root_ + "/plain-file");
  auto err = file_root.ListBooks();
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().message(),
              StartsWith("writer: list books: open " + root_ + "/plain-file: "));
  // LocalSlugs has no way to return an error, so the failure that ListBooks reports comes out as
  // an empty set.
  EXPECT_TRUE(file_root.LocalSlugs().empty());
}

TEST_F(WriterTest, ErrorsNameThePathAndKeepTheCause) {
  // The path is cleaned as text, so "x" need not exist. The result equals root_, which lets the
  // messages below be built from root_.
  Writer w(tmp_ + "/./x/../lib/");
  EXPECT_EQ(w.root(), root_);
  EXPECT_EQ(Writer("./static/books").root(), "static/books");

  auto r = w.ReadChapter("b", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "writer: read chapter 5: open " + root_ +
                                     "/b/vol-0/1-50/chapter-5.md: no such file or directory");
  EXPECT_TRUE(r.error().IsNotFound());

  // Chapters of other volumes are not reachable by number.
  ASSERT_TRUE(w.WriteChapter("b", makeChapter(5, "T", "x", 2)));
  // Chapter 5 now exists, but under vol-2, while ReadChapter looks only in vol-0.
  EXPECT_TRUE(w.ReadChapter("b", 5).error().IsNotFound());

  put("file", "x");
  BookMeta m;
  m.Slug = "file";
  // A Writer whose root is a plain file: creating any directory below it fails, which reaches the
  // mkdir errors without touching permissions.
  Writer under_file(root_ + "/file");
  auto st = under_file.WriteMetadata(m);
  ASSERT_FALSE(st.has_value());
  // The outer part names the directory that was wanted, and the cause names the component that
  // stopped it, here the root, which is a file.
  EXPECT_EQ(st.error().message(),
            "writer: mkdir " + root_ + "/file/file: mkdir " + root_ + "/file: not a directory");
  auto wc = under_file.WriteChapter("b", makeChapter(1, "T", "x"));
  ASSERT_FALSE(wc.has_value());
  EXPECT_THAT(wc.error().message(), StartsWith("writer: mkdir " + root_ + "/file/b/vol-0/1-50: "));
  auto wr = under_file.WriteRanking({});
  ASSERT_FALSE(wr.has_value());
  EXPECT_THAT(wr.error().message(), StartsWith("writer: mkdir " + root_ + "/file: "));

  // The target is a directory: the rename fails and the temporary goes.
  fs::create_directories(root_ + "/b/vol-0/1-50/chapter-9.md/inside");
  // The directory chapter-9.md stands in the way only at the last step, after the temporary file
  // has been written, so this also covers the cleanup following a failed rename.
  auto over_dir = w.WriteChapter("b", makeChapter(9, "T", "x"));
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_THAT(over_dir.error().message(),
              StartsWith("writer: write chapter " + root_ + "/b/vol-0/1-50/chapter-9.md: rename "));
  for (const auto& e : listTree(root_)) EXPECT_THAT(e, ::testing::Not(HasSubstr(".tmp"))) << e;
}

// The old versions are small and written before the limit applies. Each replacement carries 65536
// bytes against a limit of 4096, so it fails partway through writing its content.
TEST_F(WriterTest, FailedWritesLeaveTheOldFileAndNoTemporary) {
  ASSERT_TRUE(w_->WriteChapter("b", makeChapter(1, "Old", "old text")));
  BookMeta m;
  m.Slug = "b";
  m.Title = "Old title";
  ASSERT_TRUE(w_->WriteMetadata(m));
  ASSERT_TRUE(w_->WriteRanking({RankingItem{1, "b", "Old", "", "", "", {}, ""}}));
  ASSERT_TRUE(w_->WriteRankingPageCache(1, "old page"));
  std::string big(64 * 1024, 'z');

  WithFileSizeLimit(4096, [&] {
    auto c1 = w_->WriteChapter("b", makeChapter(1, "New", big));
    // A failed ASSERT inside the lambda leaves only the lambda; the checks after it still run.
    ASSERT_FALSE(c1.has_value());
    EXPECT_THAT(c1.error().message(), HasSubstr("file too large"));
    // Chapter 2 has no earlier version, so its failed write must leave nothing under the name, as
    // checked below.
    EXPECT_FALSE(w_->WriteChapter("b", makeChapter(2, "New", big)).has_value());
    BookMeta bigger = m;
    bigger.Summary = big;
    EXPECT_FALSE(w_->WriteMetadata(bigger).has_value());
    EXPECT_FALSE(w_->WriteRanking({RankingItem{1, "b", big, "", "", "", {}, ""}}).has_value());
    EXPECT_FALSE(w_->WriteRankingPageCache(1, big).has_value());
  });

  EXPECT_EQ(*w_->ReadChapter("b", 1), "# Old\n\nold text\n");
  EXPECT_FALSE(w_->ChapterExists("b", ChapterRef{2, "", "", 0}));
  EXPECT_EQ((*w_->ReadMetadata("b"))->Title, "Old title");
  EXPECT_EQ((*w_->ReadRankingItems())[0].Title, "Old");
  EXPECT_EQ(*w_->ReadRankingPageCache(1), "old page");
  for (const auto& e : listTree(root_)) EXPECT_THAT(e, ::testing::Not(HasSubstr(".tmp"))) << e;
  EXPECT_EQ(w_->CountChapters("b"), 1);
}

// The expected bits are 0755 for directories, 0644 for files and 0666 for metadata.yaml, each with
// the mask's bits removed. Mask 002 tells them apart: it turns 0666 into 0664 and leaves 0755 and
// 0644 unchanged.
TEST_F(WriterTest, PermissionBitsFollowTheUmask) {
  struct Case {
    mode_t mask, dir, file, metadata;
  } cases[] = {
      {022, 0755, 0644, 0644},
      {0, 0755, 0644, 0666},
      {002, 0755, 0644, 0664},
      {077, 0700, 0600, 0600},
  };
  for (const auto& c : cases) {
    // The trace prints the mask in decimal, so 022 appears as 18 and 077 as 63.
    SCOPED_TRACE(c.mask);
    // Directories that already exist keep their old bits, so each case has to start without the
    // tree for its mask to take effect.
    testutil::RemoveTree(root_);
    mode_t old = umask(c.mask);
    BookMeta m;
    m.Slug = "b";
    bool ok = w_->WriteMetadata(m) && w_->WriteChapter("b", makeChapter(1, "T", "x")) &&
              w_->WriteRanking({}) && w_->WriteRankingPageCache(1, "p");
    // The mask belongs to the whole process. It is restored before the ASSERT, which would
    // otherwise return with the mask still changed for later tests.
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode(root_), c.dir);
    EXPECT_EQ(mode(root_ + "/b"), c.dir);
    EXPECT_EQ(mode(root_ + "/b/vol-0"), c.dir);
    EXPECT_EQ(mode(root_ + "/b/vol-0/1-50"), c.dir);
    EXPECT_EQ(mode(root_ + "/_ranking_cache"), c.dir);
    EXPECT_EQ(mode(root_ + "/b/metadata.yaml"), c.metadata);
    EXPECT_EQ(mode(root_ + "/b/vol-0/1-50/chapter-1.md"), c.file);
    EXPECT_EQ(mode(root_ + "/ranking.json"), c.file);
    EXPECT_EQ(mode(root_ + "/_ranking_cache/page-1.html"), c.file);
  }
}

// Chapter workers write while pages read, with no lock around the library:
// every read sees one whole version of a file.
TEST_F(WriterTest, ConcurrentWritersAndReaders) {
  const int kWriters = 6, kChapters = 4, kRounds = 12;
  // Version 0 is 20000 times "a" and version 1 is 27000 times "b". Differing in both length and
  // letter, a mixed or cut-off file equals neither.
  auto body = [](int version) {
    return std::string(20000 + version * 7000, static_cast<char>('a' + version));
  };
  auto content = [&](int version) {
    return "# V" + std::to_string(version) + "\n\n" + body(version) + "\n";
  };
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};

  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int c = 0; c < kChapters; ++c) {
          // Gives each writer its own four chapters, 1 to 4 for the first thread and 21 to 24 for
          // the last. Writers share directories but not files; the contention on a file is between
          // one writer and the readers.
          int n = t * kChapters + c + 1;
          if (!w_->WriteChapter("b",
                                makeChapter(n, "V" + std::to_string(round % 2), body(round % 2))))
            ++bad;
        }
        BookMeta m;
        m.Slug = "book-" + std::to_string(t);
        m.Title = "Title " + std::to_string(t);
        m.Summary = body(round % 2).substr(0, 5000) + "\nsecond line";
        if (!w_->WriteMetadata(m)) ++bad;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        for (int n = 1; n <= kWriters * kChapters; ++n) {
          auto text = w_->ReadChapter("b", n);
          // A failed read is not counted as bad, because early on a chapter may not have been
          // written yet. Only text that is neither whole version counts.
          if (text && *text != content(0) && *text != content(1)) ++bad;
          ++reads;
        }
        for (const auto& c : w_->ListChapters("b")) {
          if (c.Title != "V0" && c.Title != "V1") ++bad;
        }
        auto books = w_->ListBooks();
        if (!books) ++bad;
        for (const auto& b : books.value_or(std::vector<BookMeta>{})) {
          // ListBooks turns metadata it cannot parse into an empty record, so a partly written
          // file would show up here as an empty title.
          if (!b.Title.starts_with("Title ")) ++bad;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the readers keep going until the last write. They
  // are joined before the counters are judged.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against a pass in which no reader ever ran its loop.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(w_->CountChapters("b"), kWriters * kChapters);
  // Directory "b" holds chapters but no metadata, so only the six "book-" directories count as
  // books.
  EXPECT_EQ(w_->ListBooks()->size(), static_cast<size_t>(kWriters));
  for (const auto& e : listTree(root_)) EXPECT_THAT(e, ::testing::Not(HasSubstr(".tmp"))) << e;
}

// Publishing writes the same files as the direct writes, and fails with the
// same texts: at once on the caller's thread for a refused slug or a
// directory that cannot be made, later for the file itself.
TEST_F(WriterTest, PublishedFilesEqualDirectWrites) {
  Writer direct(tmp_ + "/direct");
  BookMeta m;
  m.Slug = "b";
  m.Title = "A Book";
  m.Genres = {"Fantasy"};
  Chapter c51 = makeChapter(51, "51 Chapter 51 2 days ago", "Text\n\nmore");
  Chapter c1 = makeChapter(1, "Chapter 1", "One");
  ASSERT_TRUE(direct.WriteMetadata(m));
  ASSERT_TRUE(direct.WriteChapter("b", c51));
  ASSERT_TRUE(direct.WriteChapter("b", c1));

  std::vector<Status> got;
  {
    // The block ends the publisher's life before got is read. The size check below relies on all
    // three outcomes having been delivered by then.
    FilePublisher pub;
    auto keep = [&](Status st) { got.push_back(st); };  // one publisher thread
    w_->PublishMetadata(pub, m, keep);
    w_->PublishChapter(pub, "b", c51, keep);
    w_->PublishChapter(pub, "b", c1, keep);
  }
  ASSERT_EQ(got.size(), 3u);
  for (const auto& st : got) EXPECT_TRUE(st.has_value()) << st.error().message();
  // An ASSERT, because the loop below opens each path in both trees and makes sense only when the
  // names agree.
  ASSERT_EQ(listTree(root_), listTree(tmp_ + "/direct"));
  for (const auto& rel : listTree(root_)) {
    if (rel.ends_with("/")) continue;
    std::ifstream in(tmp_ + "/direct/" + rel, std::ios::binary);
    EXPECT_EQ(get(rel), std::string(std::istreambuf_iterator<char>(in), {})) << rel;
    EXPECT_EQ(mode(root_ + "/" + rel), mode(tmp_ + "/direct/" + rel)) << rel;
  }

  put("file", "x");
  Writer under_file(root_ + "/file");
  fs::create_directories(root_ + "/b/vol-0/1-50/chapter-9.md/inside");
  BookMeta refused;
  refused.Slug = "..";
  BookMeta blocked;
  blocked.Slug = "b";
  // Each case performs the same failing operation twice, through the publisher and directly.
  // at_once tells whether the failure comes before any file is handed over, for a refused slug or
  // a directory that cannot be made, or only at the final rename on the publisher's thread.
  struct Case {
    std::string name;
    std::function<void(FilePublisher&, FilePublisher::Done)> publish;
    std::function<Status()> write;
    bool at_once;
  } cases[] = {
      {"refused slug", [&](FilePublisher& p, auto d) { w_->PublishChapter(p, "a/b", c1, d); },
       [&] { return w_->WriteChapter("a/b", c1); }, true},
      {"refused metadata slug",
       [&](FilePublisher& p, auto d) { w_->PublishMetadata(p, refused, d); },
       [&] { return w_->WriteMetadata(refused); }, true},
      {"no directory", [&](FilePublisher& p, auto d) { under_file.PublishChapter(p, "b", c1, d); },
       [&] { return under_file.WriteChapter("b", c1); }, true},
      {"no book directory",
       [&](FilePublisher& p, auto d) { under_file.PublishMetadata(p, blocked, d); },
       [&] { return under_file.WriteMetadata(blocked); }, true},
      {"directory in the way",
       [&](FilePublisher& p, auto d) { w_->PublishChapter(p, "b", makeChapter(9, "T", "x"), d); },
       [&] { return w_->WriteChapter("b", makeChapter(9, "T", "x")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status want = c.write();
    ASSERT_FALSE(want.has_value());
    // st and ran_on are declared before pub and therefore outlive it, since the callback writes to
    // them from the publisher's thread.
    std::optional<Status> st;
    std::thread::id ran_on;
    FilePublisher pub;
    c.publish(pub, [&](Status s) {
      st = s;
      ran_on = std::this_thread::get_id();
    });
    // Failing at once means before the call returns.
    if (c.at_once) {
      // Looked at before Close only in the cases that fail on this thread. In the other case the
      // publisher's thread may be writing st at this moment.
      EXPECT_TRUE(st.has_value());
    }
    // After Close the outcome has to be there, so st and ran_on can be read below without a lock.
    pub.Close();
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(st->has_value());
    EXPECT_EQ(ran_on == std::this_thread::get_id(), c.at_once);
    // Only the temporary's sequence number may differ.
    static const std::regex kTemporary(R"(\.[0-9]+-[0-9]+\.tmp)");
    // The rename error contains the temporary's name, which differs between the two attempts. Both
    // texts are reduced first: ".chapter-9.md.123-0.tmp" becomes ".chapter-9.md.N.tmp".
    EXPECT_EQ(std::regex_replace(st->error().message(), kTemporary, ".N.tmp"),
              std::regex_replace(want.error().message(), kTemporary, ".N.tmp"));
  }
  for (const auto& e : listTree(root_)) EXPECT_THAT(e, ::testing::Not(HasSubstr(".tmp"))) << e;
}

}  // namespace
}  // namespace quillery::writer
