/*
 * Checks that the YAML text YAMLValueText and YAMLWriter produce is laid out exactly as wanted and
 * gives the expected values when ParseYAML reads it. kStyleCases pairs an input with its wanted
 * text, and readBack returns the string stored under "v", so both directions are compared. When
 * reading fails, readBack returns a marker text instead of dereferencing an empty result.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/yaml.h"
#include "base/yaml_style_cases.h"

namespace quillery {
namespace {

// Reads back the value of "v" from a one-entry document.
std::string readBack(const std::string& doc) {
  auto root = ParseYAML(doc);
  EXPECT_TRUE(root.has_value()) << doc << (root ? "" : root.error().message());
  if (!root) return "<parse error>";
  const YAMLNode* v = root->Find("v");
  EXPECT_NE(v, nullptr) << doc;
  if (v == nullptr) return "<missing>";
  auto s = YAMLAsString(*v);
  EXPECT_TRUE(s.has_value()) << doc;
  return s ? *s : "<not a string>";
}

TEST(YAMLTest, ValueStyleAndReadBack) {
  for (const auto& c : kStyleCases) {
    std::string got = YAMLValueText(c.in, 0);
    EXPECT_EQ(got, c.want) << Quote(c.in);
    EXPECT_EQ(readBack("v: " + got + "\n"), c.in) << Quote(c.in);
    // The same value in a sequence, as the genres are written.
    YAMLWriter w;
    // The second item shows that the first one ends where it should and does not swallow what
    // follows.
    w.StringList("v", {c.in, "after"});
    auto root = ParseYAML(w.text());
    ASSERT_TRUE(root.has_value()) << w.text();
    auto list = YAMLAsStringList(*root->Find("v"));
    ASSERT_TRUE(list.has_value()) << w.text();
    EXPECT_EQ(*list, (std::vector<std::string>{c.in, "after"})) << w.text();
  }
}

TEST(YAMLTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  std::string got = YAMLValueText("bad\xFFx", 0);
  // The byte FF never occurs in UTF-8; it becomes EF BF BD, the encoding of U+FFFD, and its
  // neighbours stay.
  EXPECT_EQ(got, "bad\xEF\xBF\xBDx");
  EXPECT_EQ(readBack("v: " + got + "\n"), "bad\xEF\xBF\xBDx");
}

TEST(YAMLTest, WriterDocument) {
  YAMLWriter w;
  w.String("slug", "shadow-slave");
  w.String("author", "");
  w.StringList("genres", {"Action", "Sci-fi"});
  w.String("summary", "Line one.\nLine two.");
  w.Int("total_chapters", -3);
  w.StringList("none", {});
  EXPECT_EQ(w.text(),
            "slug: shadow-slave\n"
            "author: \"\"\n"
            "genres:\n"
            "  - Action\n"
            "  - Sci-fi\n"
            "summary: |-\n"
            "  Line one.\n"
            "  Line two.\n"
            "total_chapters: -3\n"
            "none: []\n");
  auto root = ParseYAML(w.text());
  ASSERT_TRUE(root.has_value());
  // The "|-" block form drops the final line break, so the value ends at "two." again.
  EXPECT_EQ(*YAMLAsString(*root->Find("summary")), "Line one.\nLine two.");
  EXPECT_EQ(*YAMLAsInt(*root->Find("total_chapters")), -3);
  EXPECT_TRUE(YAMLAsStringList(*root->Find("none"))->empty());
}

}  // namespace
}  // namespace quillery
