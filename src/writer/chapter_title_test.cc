// Tests of chapter headings: their splitting into title and age, and their
// reading back from chapter files.
#include "writer/chapter_title.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "writer/test_writer.h"

namespace quillery::writer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::WriterTest;

TEST(SplitChapterTitleTest, Headings) {
  struct Case {
    std::string raw, title, date;
  } cases[] = {
      {"1 Chapter 1: Dawn 2 years ago", "Chapter 1: Dawn", "2 years ago"},
      {"12 Chapter 12: Fire", "Chapter 12: Fire", ""},
      {"12\tChapter 12", "Chapter 12", ""},
      {"Chapter 3 - The End", "Chapter 3 - The End", ""},
      {"Chapter 3 3 Days Ago", "Chapter 3 3 Days Ago", ""},
      {"2 hours ago", "hours ago", ""},
      {"12", "12", ""},
      {"Chapter 5 1 second ago", "Chapter 5", "1 second ago"},
      {"Chapter 5 10 minutes  ago  ", "Chapter 5", "10 minutes  ago"},
      {"Chapter 5 3 weeks ago", "Chapter 5", "3 weeks ago"},
      {"Chapter 5 1 month ago", "Chapter 5", "1 month ago"},
      {"Chapter 5 4 days ago", "Chapter 5", "4 days ago"},
      {"Chapter 5 2 hour ago", "Chapter 5", "2 hour ago"},
      {"Chapter 1 2 years ago", "Chapter 1", "2 years ago"},
      {"Chapter 5 2 decades ago", "Chapter 5 2 decades ago", ""},
      {"Chapter 5 years ago", "Chapter", "5 years ago"},
      {"Chapter years ago", "Chapter years ago", ""},  // no count before the unit
      {"Chapter 5 2 years ago.", "Chapter 5 2 years ago.", ""},
      {"Chapter 5 2 years agony", "Chapter 5 2 years agony", ""},
      {"Chapter 5 (2 years ago)", "Chapter 5 (2 years ago)", ""},
      {"3 years ago", "years ago", ""},
      {"3  4 days ago", "", "4 days ago"},
      {"  \xC2\xA0 7 Title \xC2\xA0", "Title", ""},
      {"7\xC2\xA0Title", "7\xC2\xA0Title", ""},  // a no-break space does not end the number
      {"12a Chapter", "12a Chapter", ""},
      {"Prologue", "Prologue", ""},
      {"", "", ""},
      {"Chapter 9\xC2\xA0"
       "2 days ago",
       "Chapter 9", "2 days ago"},
      {"Chapter 9\n2 days ago", "Chapter 9", "2 days ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitChapterTitle(c.raw), (TitleParts{c.title, c.date})) << Quote(c.raw);
  }
}

TEST_F(WriterTest, HeadingReadBackFromChapterFiles) {
  std::string nine_blank(9, '\n');
  std::string long_title(10000, 'x');
  struct Case {
    std::string content, title, date;
  } cases[] = {
      {"# Plain\n\nbody\n", "Plain", ""},
      {"", "Chapter 5", ""},
      {"   \n\t\n \xC2\xA0\n", "Chapter 5", ""},
      {"# Line one\nLine two\n\nbody\n", "Line one", ""},
      {"\n\n# Late heading 3 days ago\n", "Late heading", "3 days ago"},
      {"no hash\nmore", "no hash", ""},
      {"#NoBlank\n", "#NoBlank", ""},
      {"   # Indented\n", "Indented", ""},
      {"# 4 Numbered 5 hours ago", "Numbered", "5 hours ago"},
      // A heading with no text is no heading: not "#".
      {"# \n\nbody\n", "Chapter 5", ""},
      {"#\n\nbody\n", "Chapter 5", ""},
      {"  #  \t\n# Second\n", "Chapter 5", ""},
      {"# 12\n", "12", ""},
      {"# 3  4 days ago\n", "Chapter 5", "4 days ago"},
      // The tenth piece is the rest of the file, line breaks and all.
      {nine_blank + "a\nb\n", "a\nb", ""},
      {nine_blank + "\n\n\n", "Chapter 5", ""},
      // Headings beyond the part of the file read first.
      {"# " + long_title + "\n\nbody", long_title, ""},
      {"# " + long_title + " 1 day ago", long_title, "1 day ago"},
      {std::string(8, '\n') + std::string(5000, ' ') + "\n# After blanks\n", "After blanks", ""},
      {std::string(5000, ' ') + "# Spaces then text", "Spaces then text", ""},
  };
  for (const auto& c : cases) {
    put("b/vol-0/1-50/chapter-5.md", c.content);
    auto list = w_->ListChapters("b");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (ChapterInfo{5, c.title, c.date})) << Quote(c.content.substr(0, 80));
  }
  // An entry that cannot be read as a file is still listed.
  fs::remove(root_ + "/b/vol-0/1-50/chapter-5.md");
  fs::create_directories(root_ + "/b/vol-0/1-50/chapter-6.md");
  EXPECT_THAT(w_->ListChapters("b"), ElementsAre(ChapterInfo{6, "Chapter 6", ""}));
}

}  // namespace
}  // namespace quillery::writer
