/*
 * Pins the exact text that stripMarkdown gives for small pieces of Markdown. The first table
 * mostly exercises the nine replacements and the effects of their order, the second the block
 * reading that runs before them, and the last test a whole chapter. The function keeps no state
 * between calls, so cases can be added in any order.
 */
#include "server/speech_text.h"

#include <gtest/gtest.h>

namespace quillery::server {
namespace {

TEST(StripMarkdownTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    // White space is trimmed at both ends, so an expected text neither starts nor ends with it.
    std::string want;
  };
  // Some results follow from details of the patterns. Seven "#" stay because at most six may stand
  // before the blank. "```a``` mid ```b```" gives "mid" because the match is the shortest one; a
  // greedy match would take "mid" as well. "- - -" stays because the rule pattern wants its marks
  // side by side.
  const Case cases[] = {
      {"title line and paragraphs", "# Chapter 1: The Gate\n\nFirst paragraph.\n\nSecond one.\n",
       "Chapter 1: The Gate\n\nFirst paragraph.\n\nSecond one."},
      {"every heading level", "## Sub\n###### Six\n####### Seven\n#tag",
       "Sub\nSix\n####### Seven\n#tag"},
      {"heading blanks reach over line feeds", "#\n\nTitle", "Title"},
      {"emphasis", "Text *between* stars, **bold** and ***both***.",
       "Text between stars, bold and both."},
      {"a rule of asterisks becomes an empty line", "a\n\n***\n\nb", "a\n\nb"},
      {"underscores vanish inside words", "Lin_Feng met snake__case", "LinFeng met snakecase"},
      {"fenced code read as text", "before\n```\nint *x = a_b;\n```\nafter",
       "before\nint *x = a_b;\nafter"},
      {"fences pair up shortest first", "```a``` mid ```b```", "mid"},
      {"an open fence runs to the end", "```\ncode", "code"},
      {"inline code", "use `x = 1` now", "use  now"},
      {"image with its alternative text", "![a map](map.png) Here.", "Here."},
      {"link keeps its text", "See [the gate](http://x.test/gate) now.", "See the gate now."},
      {"an image inside a link leaves an empty link", "[![i](a.png)](http://x)", "[](http://x)"},
      {"quote marks and one blank", "> quoted\n>also\n>  two", "quoted\nalso\n two"},
      {"rules with blanks after them", "a\n----  \nb\n- - -\nc", "a\n\nb\n- - -\nc"},
      {"only a rule", "---\n", ""},
      {"only markup", "***\n\n___\n", ""},
      {"runs of line feeds", "a\n\n\n\n\nb\n\n\nc", "a\n\nb\n\nc"},
      {"Unicode white space trimmed", "\u00a0\u3000 text \u00a0\n", "text"},
      {"invalid UTF-8 inside code", "a `\xff\xfe` b \xff", "a  b \xff"},
      {"carriage returns stay", "# Title\r\n\r\nText\r\n", "Title\r\n\r\nText"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripMarkdown(c.in), c.want) << c.name;
  }
}

TEST(StripMarkdownTest, StructuredChapters) {
  struct Case {
    const char* name;
    // A doubled backslash here is a single one in the chapter: "\\*" stands for the two characters
    // of an escaped asterisk.
    std::string in;
    std::string want;
  };
  // In the table case the escaped bar does not split its cell, "9!" gets no full stop because it
  // already ends a sentence, and the empty cell beside "Luck" leaves no comma. In the code case
  // the fence has four backticks, so the line of three is content. The private-use case holds
  // U+E02A, the very character that stands for a held "*"; unless it were marked on the way in, it
  // would come out as an asterisk.
  const Case cases[] = {
      {"table read cell by cell, a pause between rows",
       "# Status\n\n| Stat | Value |\n| --- | :---: |\n| Strength | 12 |\n| Agility \\| Speed | 9! |\n"
       "| Luck |  |\n\nAfter.",
       "Status\n\nStat, Value.\nStrength, 12.\nAgility | Speed, 9!\nLuck.\n\nAfter."},
      {"list items as sentences",
       "- one\n- two.\n  - nested *bold*\n3. three\n4) four?\n\n* star",
       "one.\ntwo.\nnested bold.\nthree.\nfour?\n\nstar."},
      {"a rule is not an item", "- - -\n* * *", "- - -"},
      {"escapes give their characters",
       "2 \\* 3 \\* 4 \\_x\\_ \\<Skill\\> \\# one \\[a\\](b) \\`c\\` 1\\. d \\\\ e\\f",
       "2 * 3 * 4 _x_ <Skill> # one [a](b) `c` 1. d \\ e\\f"},
      {"escaped marks at a line start stay text", "\\# not a heading\n\\- not an item\n\\> not a quote",
       "# not a heading\n- not an item\n> not a quote"},
      {"code keeps every character", "````\n# h *b* _i_ `c` [l](u) > q\n```\n````\nend",
       "# h *b* _i_ `c` [l](u) > q\n```\nend"},
      {"nested quotes and a list in a quote", "> a\n>\n> > b\n> - c", "a\n\nb\nc."},
      {"quote marks inside code stay", "```\n> prompt\n```\n> ```\n> > x\n> ```", "> prompt\n> x"},
      {"code in a quoted list item", "> - run:\n>\n>   ```\n>   x_y\n>   ```", "run:\n\nx_y"},
      {"the page's private-use characters pass unchanged",
       "a \xEE\x80\xAA b \xEE\x81\xBF c \\*", "a \xEE\x80\xAA b \xEE\x81\xBF c *"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    EXPECT_EQ(stripMarkdown(c.in), c.want) << c.name;
  }
}

TEST(StripMarkdownTest, StoredChapterFromTheSite) {
  // A chapter as the scraper stores it.
  std::string md =
      "# Chapter 3: The Anvil of Oath\n\nThis is chapter 3 of the-gate.\n\nThe **anvil** met the "
      "*oath* at dawn & dusk.\n\nFirst line of chapter 3.\n\nSecond line of chapter 3.\n";
  // Only the heading mark, the asterisks and the last line feed go. The heading gets no full stop,
  // since only list items and table rows are ended as sentences.
  EXPECT_EQ(stripMarkdown(md),
            "Chapter 3: The Anvil of Oath\n\nThis is chapter 3 of the-gate.\n\nThe anvil met the "
            "oath at dawn & dusk.\n\nFirst line of chapter 3.\n\nSecond line of chapter 3.");
}

}  // namespace
}  // namespace quillery::server
