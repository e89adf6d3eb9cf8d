/*
 * Checks that a book's slug in a URL reaches that book and nothing else. The fixture writes a
 * three-chapter book into the library and marked content outside it, then the tests send hostile
 * or aliased slugs to the book routes and search the replies for either marker. A second test
 * watches resident memory while thousands of aliases are refused. The last one tests
 * writer::SlugAllowed directly, on decoded names.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "http/test_client.h"
#include "server/test_server.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using http::testing::Reply;
using testing::ServerHarness;

// Resident memory of this process, in bytes.
size_t residentBytes() {
  // The first two fields of statm are the total and the resident size, both counted in pages,
  // hence the multiplication by the page size.
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class SlugRoutesTest : public ::testing::Test {
 protected:
  SlugRoutesTest() : h_("library") {}
  void SetUp() override {
    h_.Start();
    auto w = writer::New(h_.root());
    scraper::BookMeta m;
    m.Slug = "long-book";
    m.Title = "Long Book";
    m.SourceURL = "https://site.test/book/long-book";
    ASSERT_TRUE(w->WriteMetadata(m));
    for (int i = 1; i <= 3; ++i) {
      scraper::Chapter c;
      c.Ref.Number = i;
      // The word "inside" is the marker that the alias checks search for, so it has to stay in the
      // titles.
      c.Ref.Title = Format("Chapter %d inside", i);
      c.Text = "Inside text.";
      ASSERT_TRUE(w->WriteChapter("long-book", c));
    }
    // A book-shaped folder beside the library, which no slug may reach.
    auto outside = writer::New(h_.base());
    scraper::Chapter c;
    c.Ref.Number = 1;
    c.Ref.Title = "OUTSIDE chapter";
    c.Text = "OUTSIDE text.";
    ASSERT_TRUE(outside->WriteChapter("library", c));
    std::ofstream(h_.base() + "/metadata.yaml") << "title: OUTSIDE\nslug: x\n";
  }

  // Uses EXPECT because ASSERT cannot return from a function with a value. Without a reply the
  // caller gets an empty Reply and goes on.
  Reply send(Conn& c, const std::string& method, const std::string& target) {
    EXPECT_TRUE(c.SendRequest(method, target, method == "POST" ? "{}" : ""));
    auto r = c.Read(10s);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(Reply{});
  }

  ServerHarness h_;
};

// The slug is put in still percent-encoded: "/books/%s/epub" with "long-book%00" becomes
// "/books/long-book%00/epub".
const char* kRoutes[][2] = {
    {"GET", "/books/%s"},
    {"GET", "/books/%s/chapters/1"},
    {"GET", "/books/%s/chapters-page"},
    {"GET", "/books/%s/epub"},
    {"GET", "/books/%s/cover"},
    {"GET", "/ui/chapter-text/%s/1"},
    {"POST", "/ui/audio/%s/1"},
    {"GET", "/ui/audio-proxy/%s/1"},
};

TEST_F(SlugRoutesTest, EveryRouteRefusesSlugsTheLibraryCannotHold) {
  // Well over the limit of 200 that SlugRuleTest pins.
  const std::string long_slug(300, 'a');
  // Control characters are percent-encoded so that they get through the request line and are
  // decoded by the server. A NUL matters most: a path cut at it would turn "long-book%00" into the
  // existing "long-book". The others try to climb out of the library, name its own files, or break
  // the length and leading-dot rules.
  const std::string slugs[] = {
      "long-book%00q<i>",
      "long-book%00",
      "..%00x",
      "%00",
      "long-book%01",
      "long-book%0A",
      "long-book%0D%0Ax",
      "long-book%7F",
      "long-book%C2%85",
      "%2E%2E",
      "%2E",
      "..%2F..%2Flibrary",
      "..%5C..",
      "long-book%2F..",
      "ranking.json",
      "_ranking_cache",
      "_session_key",
      ".long-book",
      long_slug,
  };
  Conn c(h_.port());
  for (const auto& slug : slugs) {
    for (const auto& route : kRoutes) {
      std::string target = Format(route[1], slug);
      SCOPED_TRACE(std::string(route[0]) + " " + target);
      Reply r = send(c, route[0], target);
      // A dot segment is taken out of the path first (a redirect to the
      // clean form), before any route sees it.
      bool dots = slug == "%2E%2E" || slug == "%2E";
      EXPECT_TRUE(r.status == 404 || r.status == 400 || (dots && r.status == 301)) << r.status;
      if (r.status == 301) {
        EXPECT_EQ(r.header("Location").find("%2E"), std::string::npos);
      }
      // A refusal must not show the library's place on disk, content from outside it, or the book
      // under another name.
      EXPECT_EQ(r.body.find(h_.base()), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos);
      EXPECT_EQ(r.body.find("inside"), std::string::npos) << "an alias of long-book";
    }
  }
  // The book itself is there.
  EXPECT_EQ(send(c, "GET", "/books/long-book").status, 200);
  Reply page = send(c, "GET", "/books/long-book/chapters-page");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Chapter 2 inside"), std::string::npos);
  // A bad slug is the client's mistake and must not fill the log with errors.
  EXPECT_TRUE(h_.Lines("level=ERROR").empty());
}

TEST_F(SlugRoutesTest, MemoryStaysFlatOverManyAliases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers hold freed memory back on purpose, so the resident size says
  // nothing about what the server keeps; the plain build measures it.
  GTEST_SKIP() << "resident memory is not the server's under a sanitizer";
#endif
  Conn c(h_.port());
  // Warm up: the book's index and the pages' own caches.
  for (int i = 0; i < 200; ++i) send(c, "GET", "/books/long-book%00w" + std::to_string(i) + "/chapters-page");
  size_t before = residentBytes();
  // The "q" keeps these names apart from the "w" names of the warm-up, so each request brings a
  // new slug and anything kept per slug would add up.
  for (int i = 0; i < 10000; ++i) {
    Reply r = send(c, "GET", "/books/long-book%00q" + std::to_string(i) + "/chapters-page");
    // Stops at the first wrong status, which would otherwise be reported up to 10000 times.
    if (r.status != 404) {
      ADD_FAILURE() << i << ": " << r.status;
      break;
    }
  }
  size_t after = residentBytes();
  // Each alias once kept a whole copy of the book's index.
  EXPECT_LT(after, before + (8u << 20)) << before << " -> " << after;
}

TEST(SlugRuleTest, OneRuleForEveryName) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL. That case gives its length
    // of 3; without it the string would end at the NUL and become the allowed "a".
    std::string slug;
    bool allowed;
  };
  // Near misses sit beside the refusals. 200 bytes pass and 201 fail; "book..two" and
  // "ranking.json.bak" pass because only the whole names ".." and "ranking.json" are refused; an
  // underscore is refused at the start but not in "x_y".
  const Case cases[] = {
      {"long-book", true},
      {"a.b", true},
      {"book..two", true},
      {"r\xc3\xa9sum\xc3\xa9", true},
      {"ranking.json.bak", true},
      {"x_y", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"ranking.json", false},
      {"_ranking_cache", false},
      {"_anything", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing name stays readable.
    EXPECT_EQ(writer::SlugAllowed(c.slug), c.allowed) << ::testing::PrintToString(c.slug);
  }
}

}  // namespace
}  // namespace quillery::server
