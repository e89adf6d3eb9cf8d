/*
 * Tests the cover and chapter time functions on a real temporary directory. The fixture creates
 * one book, "book", through the Writer itself, so the layout being examined is the one the Writer
 * produces. Images are short byte strings, which is enough because only the leading bytes are
 * examined.
 */
#include "writer/book_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/fake_process.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;

// The lengths are given because the data contains zero bytes, at which a plain C string would end;
// here 6 characters and 7 further bytes make 13. A changed literal needs its length changed too.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kJPEG("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

class BookFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testutil::MakeTempDir();
    w_ = New(root_);
    scraper::BookMeta m;
    m.Slug = "book";
    m.Title = "Book";
    ASSERT_TRUE(w_->WriteMetadata(m));
  }
  void TearDown() override { testutil::RemoveTree(root_); }

  void addChapter(int64_t n) {
    scraper::Chapter c;
    c.Ref.Number = n;
    c.Ref.Title = "Chapter";
    c.Text = "text";
    ASSERT_TRUE(w_->WriteChapter("book", c));
  }
  // Sets access and modification time alike, in whole seconds, so the tests need not wait for the
  // clock to move between writes.
  void setTime(const std::string& path, time_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  std::string root_;
  std::shared_ptr<Writer> w_;
};

TEST(SniffImageTest, KnowsJPEGPNGAndGIFOnly) {
  struct Case {
    std::string data;
    std::string type;  // "" for none
  } cases[] = {
      {kJPEG, "image/jpeg"},
      {kPNG, "image/png"},
      {kGIF, "image/gif"},
      {"GIF87a....", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 ", ""},
      {"<!DOCTYPE html><html>", ""},
      {"\xFF\xD8", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = SniffImage(c.data);
    // No match is turned into "", the table's mark for data that must be rejected.
    EXPECT_EQ(t ? t->MediaType : "", c.type) << c.data;
  }
}

TEST_F(BookFilesTest, CoverIsKeptBesideTheBookAndListedNowhere) {
  EXPECT_FALSE(FindCover(*w_, "book"));
  addChapter(1);
  auto kept = WriteCover(*w_, "book", kGIF);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Path, root_ + "/book/cover.gif");
  EXPECT_EQ(kept->Type.MediaType, "image/gif");
  auto found = FindCover(*w_, "book");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, kept->Path);

  // No listing takes it for a book or a chapter.
  auto books = w_->ListBooks();
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 1u);
  // Still one chapter, the one added above, although the cover now lies in the same book
  // directory.
  EXPECT_EQ(w_->ListChapters("book").size(), 1u);
  EXPECT_EQ(w_->CountChapters("book"), 1);
  EXPECT_EQ(w_->LocalSlugs(), std::set<std::string>{"book"});

  // A cover of another format replaces it.
  ASSERT_TRUE(WriteCover(*w_, "book", kPNG));
  EXPECT_FALSE(fs::exists(root_ + "/book/cover.gif"));
  found = FindCover(*w_, "book");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Type.Extension, "png");
  // Nothing but the cover and the book's own files is left.
  std::set<std::string> names;
  // directory_iterator also reports dot files, so a temporary file left behind by the atomic write
  // would show up in this comparison.
  for (const auto& e : fs::directory_iterator(root_ + "/book")) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"cover.png", "metadata.yaml", "vol-0"}));
}

TEST_F(BookFilesTest, WriteCoverRefuses) {
  struct Case {
    std::string name;
    std::string slug;
    std::string data;
  } cases[] = {
      {"not an image", "book", "<html>not found</html>"},
      {"a refused slug", "..", kGIF},
      {"a slug with a slash", "a/b", kGIF},
      {"no such book", "absent", kGIF},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteCover(*w_, c.slug, c.data)) << c.name;
  }
  // The refused write for "absent" must not have created the book's directory as a side effect.
  EXPECT_FALSE(fs::exists(root_ + "/absent"));
  // The HTML given for "book" must not have been stored either.
  EXPECT_FALSE(FindCover(*w_, "book"));
}

TEST_F(BookFilesTest, NewestChapterTimeIsTheNewestChapterFile) {
  // Three ways to have no chapters: a book without any, a book that does not exist, and a refused
  // slug. Each gives nullopt, not an error.
  EXPECT_FALSE(NewestChapterTime(*w_, "book"));
  EXPECT_FALSE(NewestChapterTime(*w_, "absent"));
  EXPECT_FALSE(NewestChapterTime(*w_, ".."));
  addChapter(1);
  // Numbers 1, 60 and 120 fall into the blocks 1-50, 51-100 and 101-150, so the scan has to cross
  // several directories. The middle one is made the newest, so taking the highest chapter number,
  // or just the first or last block, would give a wrong time.
  addChapter(60);
  addChapter(120);
  setTime(root_ + "/book/vol-0/1-50/chapter-1.md", 1'700'000'000);
  setTime(root_ + "/book/vol-0/51-100/chapter-60.md", 1'700'000'900);  // the newest
  setTime(root_ + "/book/vol-0/101-150/chapter-120.md", 1'700'000'500);
  // Files that are no chapters do not count.
  ASSERT_TRUE(WriteCover(*w_, "book", kGIF));
  // Both files are dated later than the chapters, so counting either by mistake would return
  // 1'800'000'000 instead of 1'700'000'900.
  setTime(root_ + "/book/cover.gif", 1'800'000'000);
  setTime(root_ + "/book/metadata.yaml", 1'800'000'000);
  auto t = NewestChapterTime(*w_, "book");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1'700'000'900);
  auto m = MetadataTime(*w_, "book");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*m), 1'800'000'000);
}

}  // namespace
}  // namespace quillery::writer
