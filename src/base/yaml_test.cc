#include "base/yaml.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace quillery {
namespace {

// Reads back the value of "v" from a one-entry document.
std::string ReadBack(const std::string& doc) {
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

struct StyleCase {
  std::string in;
  std::string want;  // the value as written after "v: "
};

// Every case is also read back through a YAML reader and must come back
// unchanged, as a scalar, in a mapping and in a sequence.
const StyleCase kStyleCases[] = {
    // Plain where nothing could misread it.
    {"Shadow Slave", "Shadow Slave"},
    {"Guiltythree", "Guiltythree"},
    {"Ongoing", "Ongoing"},
    {"https://novelfire.net/book/shadow-slave", "https://novelfire.net/book/shadow-slave"},
    {"/images/cover.jpg", "/images/cover.jpg"},
    {"a:b", "a:b"},
    {"a#b", "a#b"},
    {"-x", "-x"},
    {"x-", "x-"},
    {"1st Love", "1st Love"},
    {"Chapter 1: Dawn", "\"Chapter 1: Dawn\""},
    {":x", ":x"},
    {"?x", "?x"},
    {"a - b", "a - b"},
    {"Ação e Ficção", "Ação e Ficção"},
    {"剑来", "剑来"},
    {"it's", "it's"},
    {"say \"hi\"", "say \"hi\""},
    {"a [b] {c}, d", "a [b] {c}, d"},
    {"nothing", "nothing"},
    {"yesterday", "yesterday"},
    // Quoted: empty, other types, indicators, blanks at the ends.
    {"", "\"\""},
    {"yes", "\"yes\""},
    {"No", "\"No\""},
    {"on", "\"on\""},
    {"true", "\"true\""},
    {"FALSE", "\"FALSE\""},
    {"null", "\"null\""},
    {"~", "\"~\""},
    {"123", "\"123\""},
    {"-7", "\"-7\""},
    {"+1", "\"+1\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {"017", "\"017\""},
    {"1_000", "\"1_000\""},
    {"1.5", "\"1.5\""},
    {"1.2.3", "\"1.2.3\""},
    {".5", "\".5\""},
    {"1e5", "\"1e5\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"1:20", "\"1:20\""},
    {"2024-01-05", "\"2024-01-05\""},
    {"<<", "\"<<\""},
    {"=", "\"=\""},
    {"a: b", "\"a: b\""},
    {"key:", "\"key:\""},
    {"- x", "\"- x\""},
    {"-", "\"-\""},
    {"? x", "\"? x\""},
    {": x", "\": x\""},
    {"#x", "\"#x\""},
    {"x #y", "\"x #y\""},
    {"&anchor", "\"&anchor\""},
    {"*alias", "\"*alias\""},
    {"!tag", "\"!tag\""},
    {"|", "\"|\""},
    {">folded", "\">folded\""},
    {"'single'", "\"'single'\""},
    {"\"double\"", "\"\\\"double\\\"\""},
    {"%YAML", "\"%YAML\""},
    {"@at", "\"@at\""},
    {"`tick`", "\"`tick`\""},
    {"[list]", "\"[list]\""},
    {"{map}", "\"{map}\""},
    {",comma", "\",comma\""},
    {"---", "\"---\""},
    {"...", "\"...\""},
    {" lead", "\" lead\""},
    {"trail ", "\"trail \""},
    {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
    {"back\\slash", "back\\slash"},
    {"tab\there", "\"tab\\there\""},
    {"bell\x07", "\"bell\\x07\""},
    {"del\x7F", "\"del\\x7F\""},
    {"cr\rx", "\"cr\\rx\""},
    {"nel\xC2\x85x", "\"nel\\x85x\""},
    {"ls\xE2\x80\xA8x", "\"ls\\u2028x\""},
    {"bom\xEF\xBB\xBFx", "\"bom\\uFEFFx\""},
    // Several lines: a literal block when that keeps the text exact.
    {"one\ntwo", "|-\n  one\n  two"},
    {"one\ntwo\n", "|\n  one\n  two"},
    {"one\ntwo\n\n", "|+\n  one\n  two\n"},
    {"one\n\n  indented\n# not a comment\n- not an item",
     "|-\n  one\n\n    indented\n  # not a comment\n  - not an item"},
    {"Ação\n剑来", "|-\n  Ação\n  剑来"},
    // ... and quoted when it does not.
    {"\nleading break", "\"\\nleading break\""},
    {" leading blank\nx", "\" leading blank\\nx\""},
    {"trailing blank \nx", "\"trailing blank \\nx\""},
    {"x\nlast blank ", "\"x\\nlast blank \""},
    {"tab\tin\nlines", "\"tab\\tin\\nlines\""},
    {"crlf\r\nlines", "\"crlf\\r\\nlines\""},
};

TEST(YAMLTest, ValueStyleAndReadBack) {
  for (const auto& c : kStyleCases) {
    std::string got = YAMLValueText(c.in, 0);
    EXPECT_EQ(got, c.want) << Quote(c.in);
    EXPECT_EQ(ReadBack("v: " + got + "\n"), c.in) << Quote(c.in);
    // The same value in a sequence, as the genres are written.
    YAMLWriter w;
    w.StringList("v", {c.in, "after"});
    auto root = ParseYAML(w.text());
    ASSERT_TRUE(root.has_value()) << w.text();
    auto list = YAMLAsStringList(*root->Find("v"));
    ASSERT_TRUE(list.has_value()) << w.text();
    EXPECT_EQ(*list, (std::vector<std::string>{c.in, "after"})) << w.text();
  }
}

// The fast reader must agree with the general one wherever it answers, and
// must answer for everything the writer writes.
void ExpectSameTree(const std::string& doc, bool must_be_simple) {
  auto simple = ParseSimpleYAML(doc);
  auto general = ParseGeneralYAML(doc);
  if (must_be_simple) {
    EXPECT_TRUE(simple.has_value()) << doc;
  }
  if (!simple) return;
  ASSERT_TRUE(general.has_value()) << doc << general.error().message();
  EXPECT_TRUE(*simple == *general) << doc;
}

TEST(YAMLTest, FastReaderAgreesWithGeneralReader) {
  for (const auto& c : kStyleCases) {
    YAMLWriter w;
    w.String("title", c.in);
    w.Int("total_chapters", 12);
    w.String("summary", c.in + "\n" + c.in);
    w.String("summary_end", c.in + "\n");
    w.StringList("empty", {});
    w.String("last", c.in);
    ExpectSameTree(w.text(), true);
    // A list item of several lines is left to the general reader.
    YAMLWriter list;
    list.StringList("genres", {c.in, "x"});
    list.String("after", "y");
    ExpectSameTree(list.text(), c.in.find('\n') == std::string::npos);
  }
  const std::string others[] = {
      "a: b\n",
      "a: 007\nb: -3\nc: +4\n",
      "a: |\n  x\n\n\n  y\n\n\nb: c\n",
      "a: |+\n  x\n\n\nb: c\n",
      "a: |-\n  x\n    deeper\n  back\n",
      "a: |+\n  end of text\n\n",
      "a: \"\\u00e9\\x41\\U0001F600\"\n",
      "a: \"esc \\\" inside\"\n",
      // Outside the fast form: the general reader alone answers.
      "a: b # comment\n",
      "# comment\na: b\n",
      "a: 'single'\n",
      "a: {k: v}\n",
      "a: [x, y]\n",
      "a:\n- x\n",
      "a:\n    - x\n",
      "a: &anchor x\nb: *anchor\n",
      "a: b\r\n",
      "a:\tb\n",
      "a: b",
      "A: b\n",
      "a: ~\n",
      "a:\n",
      "a: |\n\n  leading empty line\n",
      "a: |\n    deeper first line\n",
      "a: |\n   \n  blank line of spaces\n",
      "a: |2\n  x\n",
      "a: >\n  folded\n",
      "a: \"bad \\q escape\"\n",
      "a: \"unterminated\n",
      "a: \"x\" trailing\n",
      "a: b\na: c\n",
      "null: |-\n  x\n",  // a null key, which the general reader refuses
      "---\na: b\n",
      "\xEF\xBB\xBF"
      "a: b\n",
  };
  for (const auto& doc : others) ExpectSameTree(doc, false);
  // A plain key may be 1024 characters long, no longer.
  ExpectSameTree(std::string(1024, 'k') + ": x\n", true);
  ExpectSameTree(std::string(1025, 'k') + ": x\n", false);
  for (int i = 0; i < 8; ++i) ExpectSameTree(others[i], true);
}

TEST(YAMLTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  std::string got = YAMLValueText("bad\xFFx", 0);
  EXPECT_EQ(got, "bad\xEF\xBF\xBDx");
  EXPECT_EQ(ReadBack("v: " + got + "\n"), "bad\xEF\xBF\xBDx");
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
  EXPECT_EQ(*YAMLAsString(*root->Find("summary")), "Line one.\nLine two.");
  EXPECT_EQ(*YAMLAsInt(*root->Find("total_chapters")), -3);
  EXPECT_TRUE(YAMLAsStringList(*root->Find("none"))->empty());
}

TEST(YAMLTest, ParseRejectsBrokenDocuments) {
  const char* bad[] = {
      "a: [unclosed\n",  "a: b\na: c\n",
      "null: |-\n  x\n",  // a null key, which the general reader refuses     // duplicate key
      "? [x, y]\n: z\n",  // a key that is not a scalar
      "a: b\n c: d\n",
  };
  for (const char* text : bad) {
    auto r = ParseYAML(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("yaml: ")) << r.error().message();
    }
  }
}

TEST(YAMLTest, AliasesThatExplodeAreRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  auto r = ParseYAML(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("aliases"), std::string::npos);
  // A modest alias is read normally.
  auto ok = ParseYAML("a: &x hello\nb: *x\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*YAMLAsString(*ok->Find("b")), "hello");
}

TEST(YAMLTest, NodeKindsAndNull) {
  auto r = ParseYAML("s: text\nn: ~\ne:\nq: \"null\"\nl: [a, ~]\nm: {k: v}\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, YAMLNode::Kind::kMapping);
  EXPECT_EQ(r->Find("n")->kind, YAMLNode::Kind::kNull);
  EXPECT_EQ(r->Find("e")->kind, YAMLNode::Kind::kNull);
  EXPECT_EQ(*YAMLAsString(*r->Find("n")), "");
  EXPECT_EQ(*YAMLAsString(*r->Find("q")), "null");
  EXPECT_EQ(*YAMLAsStringList(*r->Find("l")), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(YAMLAsString(*r->Find("m")).has_value());
  EXPECT_FALSE(YAMLAsString(*r->Find("l")).has_value());
  EXPECT_FALSE(YAMLAsStringList(*r->Find("s")).has_value());
  EXPECT_EQ(r->Find("missing"), nullptr);
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind, YAMLNode::Kind::kNull);
}

TEST(YAMLTest, AsInt) {
  struct Case {
    std::string doc;
    std::optional<int64_t> want;
  } cases[] = {
      {"v: 5", 5},
      {"v: -12", -12},
      {"v: +7", 7},
      {"v: 0x1f", 31},
      {"v: 0o17", 15},
      {"v: 9223372036854775807", INT64_MAX},
      {"v: -9223372036854775808", INT64_MIN},
      {"v: ~", 0},
      {"v:", 0},
      {"v: \"5\"", std::nullopt},
      {"v: '5'", std::nullopt},
      {"v: 5.0", std::nullopt},
      {"v: five", std::nullopt},
      {"v: 9223372036854775808", std::nullopt},
      {"v: 0x", std::nullopt},
      {"v: [5]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto root = ParseYAML(c.doc);
    ASSERT_TRUE(root.has_value()) << c.doc;
    auto v = YAMLAsInt(*root->Find("v"));
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.doc << ": " << v.error().message();
      EXPECT_EQ(*v, *c.want) << c.doc;
    } else {
      EXPECT_FALSE(v.has_value()) << c.doc;
    }
  }
}

}  // namespace
}  // namespace quillery
