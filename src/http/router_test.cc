/*
 * Checks pattern registration and route choice through Handle and Find alone; the handlers are
 * empty and never run, since Serve is not called. The fixture loads the whole of kTable into a
 * router, and one table of requests is checked against it. The remaining tests build small routers
 * of their own for redirects, 404s, wildcard forms and refused patterns.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace quillery::http {
namespace {

// The server's full route table, in its order.
const char* const kTable[] = {
    "GET /health",
    "POST /scrape",
    "POST /scrape/book",
    "GET /",
    "GET /scrape",
    "GET /ranking",
    "POST /ranking/refresh",
    "GET /ranking/view",
    "GET /books/{slug}",
    "GET /books/{slug}/chapters/{n}",
    "GET /books/{slug}/chapters-page",
    "POST /ui/scrape/book",
    "GET /ui/scrape/status",
    "GET /ui/ranking/status",
    "GET /ui/chapter-text/{slug}/{n}",
    "POST /ui/audio/{slug}/{n}",
    "GET /ui/audio-proxy/{slug}/{n}",
};

// GoogleTest makes a new fixture object for each test, so each starts with a freshly filled
// router. Filling it is a check too: it fails if two entries of kTable conflict.
class RouterTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : kTable)
      ASSERT_TRUE(mux_.Handle(p, [](ResponseWriter&, const Request&) {}));
  }
  Router mux_;
};

// Each row gives a request and the result expected from Find.
TEST_F(RouterTableTest, PicksTheMostSpecificRoute) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* pattern;  // the winner, for 200
    const char* allow;    // for 405
    // Compared as a vector, so the values must be listed in the order their wildcards stand in the
    // pattern.
    std::vector<std::pair<std::string, std::string>> values;
  };
  // "GET /" catches every path, so no row expects 404: a GET that fits nothing else lands there,
  // and another method gets 405 with at least GET and HEAD allowed. "/books/" lands there because
  // {slug} refuses an empty segment, and "/books/x/" because its final slash adds a third segment.
  const Case cases[] = {
      {"GET", "/health", 200, "GET /health", "", {}},
      {"HEAD", "/health", 200, "GET /health", "", {}},
      {"POST", "/health", 405, "", "GET, HEAD", {}},
      {"GET", "/", 200, "GET /", "", {}},
      {"GET", "/nowhere", 200, "GET /", "", {}},
      {"GET", "/books/x/", 200, "GET /", "", {}},
      {"GET", "/books/", 200, "GET /", "", {}},
      {"POST", "/", 405, "", "GET, HEAD", {}},
      {"POST", "/nowhere", 405, "", "GET, HEAD", {}},
      {"DELETE", "/scrape", 405, "", "GET, HEAD, POST", {}},
      {"POST", "/scrape", 200, "POST /scrape", "", {}},
      {"GET", "/scrape", 200, "GET /scrape", "", {}},
      {"POST", "/scrape/book", 200, "POST /scrape/book", "", {}},
      {"GET", "/scrape/book", 200, "GET /", "", {}},
      {"PUT", "/scrape/book", 405, "", "GET, HEAD, POST", {}},
      {"POST", "/ranking/refresh", 200, "POST /ranking/refresh", "", {}},
      {"GET", "/books/a-b", 200, "GET /books/{slug}", "", {{"slug", "a-b"}}},
      {"GET", "/books/a%2Fb", 200, "GET /books/{slug}", "", {{"slug", "a/b"}}},
      {"GET", "/books/caf%C3%A9", 200, "GET /books/{slug}", "", {{"slug", "café"}}},
      {"GET",
       "/books/s/chapters/12",
       200,
       "GET /books/{slug}/chapters/{n}",
       "",
       {{"slug", "s"}, {"n", "12"}}},
      {"GET",
       "/books/s/chapters-page",
       200,
       "GET /books/{slug}/chapters-page",
       "",
       {{"slug", "s"}}},
      {"GET", "/books/s/chapters", 200, "GET /", "", {}},
      {"GET", "/books/s/chapters/1/x", 200, "GET /", "", {}},
      {"POST", "/ui/audio/s/3", 200, "POST /ui/audio/{slug}/{n}", "", {{"slug", "s"}, {"n", "3"}}},
      {"GET", "/ui/audio/s/3", 200, "GET /", "", {}},
      {"HEAD",
       "/ui/audio-proxy/s/3",
       200,
       "GET /ui/audio-proxy/{slug}/{n}",
       "",
       {{"slug", "s"}, {"n", "3"}}},
      {"POST", "/ui/audio-proxy/s/3", 405, "", "GET, HEAD", {}},
      {"GET", "/ui/scrape/status", 200, "GET /ui/scrape/status", "", {}},
      {"POST", "/ui/scrape/status", 405, "", "GET, HEAD", {}},
      {"GET", "/ui/scrape/book", 200, "GET /", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Router::Match m = mux_.Find(c.method, c.path);
    EXPECT_EQ(m.status, c.status);
    if (c.status == 200) {
      // A failed ASSERT ends the whole test, so the rows after it are not run.
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(m.pattern, c.pattern);
      EXPECT_EQ(m.values, c.values);
    } else {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.allow, c.allow);
    }
  }
}

// The single "GET /" route accepts any clean path, so a status other than 200 can only come from
// the cleaning step.
TEST(RouterTest, RedirectsUncleanPaths) {
  Router mux;
  ASSERT_TRUE(mux.Handle("GET /", [](ResponseWriter&, const Request&) {}));
  struct Case {
    const char* path;
    const char* query;
    // The path and query together. For "/a/../../b/" with "x=1", the first ".." removes "a", the
    // second finds nothing to remove, and the final slash is kept, giving "/b/?x=1".
    const char* location;
  } cases[] = {
      {"/a//b", "", "/a/b"},
      {"/a/./b", "", "/a/b"},
      {"/a/b/..", "", "/a"},
      {"/a/../../b/", "x=1", "/b/?x=1"},
      {"/books/%2E%2E/x", "", "/x"},
      // Browsers read "/\\" as "//", another site's address.
      {"/./\\evil.example", "", "/%5Cevil.example"},
      {"//\\evil.example/a\\b", "", "/%5Cevil.example/a%5Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Router::Match m = mux.Find("GET", c.path, c.query);
    EXPECT_EQ(m.status, 301);
    EXPECT_EQ(m.location, c.location);
    // The clean form is not redirected again.
    std::string_view path = std::string_view(m.location).substr(0, m.location.find('?'));
    // The query is cut off first because Find takes it separately. An escaped backslash is left
    // alone the second time, as cleaning keeps raw segments.
    EXPECT_EQ(mux.Find("GET", path, c.query).status, 200) << path;
  }
}

TEST(RouterTest, WithoutACatchAllUnknownPathsAreNotFound) {
  Router mux;
  ASSERT_TRUE(mux.Handle("GET /health", [](ResponseWriter&, const Request&) {}));
  EXPECT_EQ(mux.Find("GET", "/other").status, 404);
  // The final slash makes a second, empty segment, which the one-segment pattern does not cover.
  EXPECT_EQ(mux.Find("GET", "/health/").status, 404);
}

// Covers the rest wildcard, "{$}" and patterns without a method, each at the edge where it stops
// matching.
TEST(RouterTest, WildcardForms) {
  Router mux;
  ASSERT_TRUE(mux.Handle("GET /files/{path...}", [](ResponseWriter&, const Request&) {}));
  ASSERT_TRUE(mux.Handle("GET /exact/{$}", [](ResponseWriter&, const Request&) {}));
  ASSERT_TRUE(mux.Handle("/any", [](ResponseWriter&, const Request&) {}));
  // Accepted beside "/any" because it is strictly narrower, not equivalent.
  ASSERT_TRUE(mux.Handle("HEAD /any", [](ResponseWriter&, const Request&) {}));

  auto m = mux.Find("GET", "/files/a/b%2Fc");
  EXPECT_EQ(m.pattern, "GET /files/{path...}");
  // The slash between segments and the escaped one look alike once the rest is decoded.
  EXPECT_EQ(m.values, (std::vector<std::pair<std::string, std::string>>{{"path", "a/b/c"}}));
  // The rest may be a single empty segment, as here, but it must be there: "/files" has only one
  // segment and gets 404.
  EXPECT_EQ(mux.Find("GET", "/files/").pattern, "GET /files/{path...}");
  EXPECT_EQ(mux.Find("GET", "/files").status, 404);
  EXPECT_EQ(mux.Find("GET", "/exact/").pattern, "GET /exact/{$}");
  // "{$}" stands for an empty last segment, so "x" in its place does not match.
  EXPECT_EQ(mux.Find("GET", "/exact/x").status, 404);
  EXPECT_EQ(mux.Find("DELETE", "/any").pattern, "/any");
  // Both routes match HEAD, and the one naming the method wins; DELETE above fits only the route
  // without a method.
  EXPECT_EQ(mux.Find("HEAD", "/any").pattern, "HEAD /any");
}

TEST(RouterTest, RefusesBadAndConflictingPatterns) {
  // The first pattern of a pair must be accepted and the second refused because of it.
  const std::pair<const char*, const char*> cases[] = {
      {"GET /a", "GET /a"},              // the same requests
      {"GET /a/{x}", "GET /a/{y}"},      // the same requests, other names
      {"GET /a/{x}", "GET /{y}/b"},      // overlap, neither more specific
      {"GET /", "/x"},                   // method more specific one way, path the other
      {"GET /a/{x}/c", "GET /a/b/{y}"},  // overlap on /a/b/c
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    Router mux;
    ASSERT_TRUE(mux.Handle(first, [](ResponseWriter&, const Request&) {}));
    EXPECT_FALSE(mux.Handle(second, [](ResponseWriter&, const Request&) {}));
  }
  // Each is wrong by itself: no path, a lowercase method, no leading slash, an empty segment, a
  // wildcard that is only part of a segment, a repeated name, a rest wildcard or "{$}" before the
  // end, and a name starting with a digit.
  const char* bad[] = {"GET",          "get /a",        "GET a",      "GET /a//b", "GET /a{x}",
                       "GET /{x}/{x}", "GET /{x...}/b", "GET /{$}/b", "GET /{1x}"};
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    // A new router for each pattern, so a refusal cannot come from a conflict with an earlier one.
    Router mux;
    EXPECT_FALSE(mux.Handle(p, [](ResponseWriter&, const Request&) {}));
  }
  // Disjoint by method or by a literal: both stay.
  Router mux;
  EXPECT_TRUE(mux.Handle("GET /a/{x}", [](ResponseWriter&, const Request&) {}));
  // Both paths match "/a/b", but no request has both methods, so there is nothing to decide
  // between them.
  EXPECT_TRUE(mux.Handle("POST /{y}/b", [](ResponseWriter&, const Request&) {}));
  // Disjoint from "/a/{x}" by path: "{$}" needs an empty segment there and {x} a non-empty one.
  EXPECT_TRUE(mux.Handle("GET /a/{$}", [](ResponseWriter&, const Request&) {}));
}

}  // namespace
}  // namespace quillery::http
