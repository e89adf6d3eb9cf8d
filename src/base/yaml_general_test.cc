#include <gtest/gtest.h>

#include "base/yaml.h"

namespace quillery {
namespace {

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

}  // namespace
}  // namespace quillery
