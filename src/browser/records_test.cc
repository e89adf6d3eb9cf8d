/*
 * Pins down the exact JSON text of the requests and the rules for decoding scrape answers. The
 * encoding tests compare whole strings, so a change in key order, escaping or left-out keys shows
 * up as a failure. The decoding test compares one full answer field by field, then runs a table of
 * small bodies that must be accepted or rejected.
 */
#include "browser/records.h"

#include <gtest/gtest.h>

namespace quillery::browser {
namespace {

TEST(RecordsTest, ContentRequestJSON) {
  struct Case {
    const char* name;
    ContentRequest req;
    const char* want;
  };
  ContentRequest full;
  full.URL = "https://example.com/a?b=1&c=<2>";
  full.WaitFor = WaitForSelector{".chapter-list", 15000};
  full.WaitForTimeout = 2000;
  full.RejectResourceTypes = {"image", "font"};
  full.GotoOptions = GotoOptions{60000, "networkidle2"};
  full.BestAttempt = true;
  // Optional parts that are present but hold only zero values: the selector object keeps its one
  // required key, and the navigation object shrinks to {}.
  ContentRequest zeros;
  zeros.URL = "u";
  zeros.WaitFor = WaitForSelector{"#content", 0};
  zeros.GotoOptions = GotoOptions{};
  const Case cases[] = {
      {"only url", ContentRequest{"http://x/", {}, 0, {}, {}, false}, R"({"url":"http://x/"})"},
      {"all fields in table order", full,
       R"({"url":"https://example.com/a?b=1\u0026c=\u003c2\u003e",)"
       R"("waitForSelector":{"selector":".chapter-list","timeout":15000},)"
       R"("waitForTimeout":2000,"rejectResourceTypes":["image","font"],)"
       R"("gotoOptions":{"timeout":60000,"waitUntil":"networkidle2"},"bestAttempt":true})"},
      {"zero inner fields left out", zeros,
       R"({"url":"u","waitForSelector":{"selector":"#content"},"gotoOptions":{}})"},
      {"line separators escaped", ContentRequest{"a\u2028b\u2029", {}, 0, {}, {}, false},
       R"({"url":"a\u2028b\u2029"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(ToJSON(c.req)), c.want) << c.name;
  }
}

TEST(RecordsTest, ScrapeRequestJSON) {
  ScrapeRequest absent;
  absent.URL = "u";
  EXPECT_EQ(EncodeJSON(ToJSON(absent)), R"({"url":"u","elements":null})");

  // emplace() makes the list present but empty, which must encode differently from the absent list
  // above.
  ScrapeRequest empty = absent;
  empty.Elements.emplace();
  EXPECT_EQ(EncodeJSON(ToJSON(empty)), R"({"url":"u","elements":[]})");

  ScrapeRequest full = absent;
  full.Elements = std::vector<ScrapeElement>{{"h1", 0}, {".x", 500}};
  full.WaitFor = WaitForSelector{"body", 100};
  // The zero timeout must vanish here while waitUntil stays.
  full.GotoOptions = GotoOptions{0, "load"};
  EXPECT_EQ(EncodeJSON(ToJSON(full)),
            R"({"url":"u","elements":[{"selector":"h1"},{"selector":".x","timeout":500}],)"
            R"("waitForSelector":{"selector":"body","timeout":100},)"
            R"("gotoOptions":{"waitUntil":"load"}})");
}

TEST(RecordsTest, DecodeScrapeResponse) {
  // Keys without a field, such as other, text and html, must be skipped. The second element has
  // neither a selector nor a timeout, so it decodes to an empty string and 0 and still takes its
  // place in the list.
  auto r = DecodeScrapeResponse(
      R"({"other":1,"data":[{"selector":"h1","results":[)"
      R"({"selector":"h1","timeout":5,"text":"T","html":"<b>","attributes":[]},{"text":"only"}]},)"
      R"({"selector":"p"}]})");
  // Stops the test on failure, because *r below needs a value.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ScrapeResponse want{{{"h1", {{"h1", 5}, {"", 0}}}, {"p", {}}}};
  EXPECT_EQ(*r, want);

  struct Case {
    const char* body;
    bool ok;
    size_t entries;
  };
  // Null is accepted at the top level, for data and for results, while a list at the top level,
  // text after the JSON and a wrong type deep inside must each fail the whole body. The entries
  // count is compared for accepted bodies only.
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"data":null})", true, 0},
      {"null", true, 0},
      {R"({"data":[]})", true, 0},
      {R"({"data":[{"selector":"a","results":null}]})", true, 1},
      {"", false, 0},
      {"<html>not json</html>", false, 0},
      {R"({"data":[]} trailing)", false, 0},
      {"[]", false, 0},
      {R"({"data":{}})", false, 0},
      {R"({"data":[{"selector":3}]})", false, 0},
      {R"({"data":[{"results":[{"timeout":1.5}]}]})", false, 0},
      {R"({"data":[{"results":[{"timeout":"5"}]}]})", false, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodeScrapeResponse(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got && c.ok) {
      EXPECT_EQ(got->Data.size(), c.entries) << c.body;
    }
  }
}

}  // namespace
}  // namespace quillery::browser
