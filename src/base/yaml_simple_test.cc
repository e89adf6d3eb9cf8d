#include <gtest/gtest.h>

#include "base/yaml.h"
#include "base/yaml_style_cases.h"

namespace quillery {
namespace {

// The fast reader must agree with the general one wherever it answers, and
// must answer for everything the writer writes.
void expectSameTree(const std::string& doc, bool must_be_simple) {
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
    expectSameTree(w.text(), true);
    // A list item of several lines is left to the general reader.
    YAMLWriter list;
    list.StringList("genres", {c.in, "x"});
    list.String("after", "y");
    expectSameTree(list.text(), c.in.find('\n') == std::string::npos);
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
  for (const auto& doc : others) expectSameTree(doc, false);
  // A plain key may be 1024 characters long, no longer.
  expectSameTree(std::string(1024, 'k') + ": x\n", true);
  expectSameTree(std::string(1025, 'k') + ": x\n", false);
  for (int i = 0; i < 8; ++i) expectSameTree(others[i], true);
}

}  // namespace
}  // namespace quillery
