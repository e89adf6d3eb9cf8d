/*
 * Checks target parsing, form parsing, header storage and JSON body decoding on values built by
 * hand, without a server or a socket. The form tests follow the order the code needs: ParseTarget
 * first, then the header and body, then ParseForm, which merges the stored query into the form.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/reply.h"

namespace quillery::http {
namespace {

TEST(RequestTest, ParsesTheTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* raw_query;
  } cases[] = {
      {"/a%20b/c?x=1&y=%2F", true, "/a b/c", "/a%20b/c", "x=1&y=%2F"},
      {"/", true, "/", "/", ""},
      {"/p?", true, "/p", "/p", ""},
      {"http://host:8080/abs?q=1", true, "/abs", "/abs", "q=1"},
      {"http://host", true, "/", "/", ""},
      {"/bad%zz", false, "", "", ""},
      {"relative", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.target = c.target;
    ASSERT_EQ(ParseTarget(&r), c.ok);
    // For a rejected target only the return value is checked, since ParseTarget may already have
    // set raw_path and raw_query when the path fails to decode.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
  }
  Request r;
  // One query covers a repeated key, '+' as a space, a key without '=', a bad escape and UTF-8
  // bytes. The pair with the bad escape is dropped alone: d, which follows it, still parses.
  r.target = "/?a=1&b=x+y&a=2&c&bad=%zz&d=%E2%9C%93";
  ASSERT_TRUE(ParseTarget(&r));
  EXPECT_EQ(r.query.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.query.Get("b"), "x y");
  EXPECT_TRUE(r.query.Has("c"));
  EXPECT_FALSE(r.query.Has("bad"));
  EXPECT_EQ(r.query.Get("d"), "✓");
}

TEST(RequestTest, FormValuesComeFromTheBodyBeforeTheQuery) {
  Request r;
  r.method = "POST";
  r.target = "/f?url=from-query&only=q";
  ASSERT_TRUE(ParseTarget(&r));
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.body = "url=https%3A%2F%2Fsite%2Fbook&x=1+2";
  ParseForm(&r);
  EXPECT_EQ(r.FormValue("url"), "https://site/book");
  EXPECT_EQ(r.form.All("url"), (std::vector<std::string>{"https://site/book", "from-query"}));
  EXPECT_EQ(r.FormValue("x"), "1 2");
  EXPECT_EQ(r.FormValue("only"), "q");

  // A GET body is not form data; the query still is.
  Request g = r;
  // The copy still carries the form of the POST, so getting "from-query" also shows that ParseForm
  // replaces old values.
  g.method = "GET";
  ParseForm(&g);
  EXPECT_EQ(g.FormValue("url"), "from-query");
}

TEST(RequestTest, ReadsMultipartFieldsButNotFiles) {
  Request r;
  r.method = "POST";
  r.target = "/";
  ASSERT_TRUE(ParseTarget(&r));
  // The boundary is quoted here, so the parts are found only if the quotes are removed.
  r.header.Set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  r.body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"url\"\r\n\r\n"
      "https://site/book/a\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file body\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"two\"\r\n\r\n"
      "line one\r\nline two\r\n"
      "--XyZ--\r\n";
  // The last part has a lower-case header name and a line break in its value: names match without
  // regard to case, and only a CRLF followed by the delimiter ends a value.
  ParseForm(&r);
  EXPECT_EQ(r.FormValue("url"), "https://site/book/a");
  EXPECT_EQ(r.FormValue("two"), "line one\r\nline two");
  EXPECT_FALSE(r.form.Has("upload"));
}

TEST(RequestTest, HeaderNamesAreCanonicalAndCaseBlind) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-CUSTOM-thing", "b");
  h.Add("x-custom-thing", "c");
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].first, "X-Custom-Thing");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("x-custom-thing"), (std::vector<std::string>{"b", "c"}));
  // Set replaces both earlier values, "b" and "c", with the one.
  h.Set("X-Custom-Thing", "d");
  EXPECT_EQ(h.Values("x-custom-thing"), std::vector<std::string>{"d"});
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(RequestTest, JSONBodyDecodingReadsOneValue) {
  EXPECT_TRUE(DecodeJSONBody(R"({"a":1} trailing)"));
  EXPECT_FALSE(DecodeJSONBody(""));
  EXPECT_FALSE(DecodeJSONBody("   "));
  EXPECT_FALSE(DecodeJSONBody("{\"a\":"));
  // Deep nesting within the body limit neither crashes nor succeeds wrongly.
  EXPECT_FALSE(DecodeJSONBody(std::string(1 << 20, '[')));
  // These 300000 levels are balanced and so must decode, which a decoder recursing once per level
  // could fail by exhausting the stack.
  std::string deep = std::string(300000, '[') + std::string(300000, ']');
  EXPECT_TRUE(DecodeJSONBody(deep));
}

}  // namespace
}  // namespace quillery::http
