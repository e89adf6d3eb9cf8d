/*
 * Parses small documents and checks how the resulting nodes convert to strings, lists and
 * integers. Each test goes through ParseYAML, looks entries up with Find and hands them to the
 * YAMLAs* helpers. None of these texts fits the fast reader's form, so the trees checked here come
 * from the general one.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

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
  // Empty text is not an error: the root is a null node, not an empty mapping.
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
  // Parsing must succeed even for the nullopt cases, so that the refusal is known to come from
  // YAMLAsInt: 9223372036854775808 is a valid scalar but one past INT64_MAX.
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
