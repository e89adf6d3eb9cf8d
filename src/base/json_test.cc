/*
 * Checks the exact text the JSON writers produce and which inputs the parser refuses. Expected
 * strings are compared whole, so key order, escapes and white space all count.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

TEST(JsonTest, StringEscapes) {
  EXPECT_EQ(JSONQuote("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")");
  EXPECT_EQ(JSONQuote("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  EXPECT_EQ(JSONQuote(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  EXPECT_EQ(JSONQuote("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")");
  // The two bytes of the accented letter pass through unchanged, while 0xFF, which cannot start a
  // UTF-8 sequence, is replaced.
  EXPECT_EQ(JSONQuote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\ufffd\"");
}

TEST(JsonTest, CompactKeepsInsertionOrder) {
  Json v;
  v["url"] = "https://x/y?a=1&b=2";
  v["waitForSelector"] = {{"selector", "#content"}, {"timeout", 5000}};
  v["elements"] = nullptr;
  v["bestAttempt"] = true;
  v["ratio"] = 1.5;
  // A whole double loses its fraction in shortest form, so 1.0 is expected as 1.
  v["one"] = 1.0;
  v["list"] = Json::array();
  EXPECT_EQ(EncodeJSON(v),
            R"({"url":"https://x/y?a=1\u0026b=2","waitForSelector":{"selector":"#content","timeout":5000},"elements":null,"bestAttempt":true,"ratio":1.5,"one":1,"list":[]})");
}

TEST(JsonTest, Indented) {
  Json item;
  item["rank"] = 1;
  item["title"] = "A";
  item["genres"] = Json::array({"x", "y"});
  item["empty"] = Json::array();
  Json list = Json::array({item});
  EXPECT_EQ(EncodeJSONIndent(list), "[\n  {\n    \"rank\": 1,\n    \"title\": \"A\",\n    \"genres\": [\n      \"x\",\n      \"y\"\n    ],\n    \"empty\": []\n  }\n]");
  // An empty top-level array stays on one line even when indenting.
  EXPECT_EQ(EncodeJSONIndent(Json::array()), "[]");
}

TEST(JsonTest, ParseOneValue) {
  EXPECT_TRUE(ParseJSON(R"( {"url": "x"} )").has_value());
  EXPECT_FALSE(ParseJSON("").has_value());
  // Two values in one text must fail, although each parses by itself.
  EXPECT_FALSE(ParseJSON("{} {}").has_value());
  EXPECT_FALSE(ParseJSON("{").has_value());
}

}  // namespace
}  // namespace quillery
