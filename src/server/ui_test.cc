// The reading interface through HTTP: both forms of every page, the library
// pages over a library on disk, the reader, and scraping from the interface.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/format.h"
#include "server/scrape_pill.h"
#include "http/test_client.h"
#include "server/test_server.h"
#include "server/ui_reader.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using http::testing::Conn;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Reply;
using testing::ServerHarness;

// Each test gets its own running server and a separate writer over the same library directory.
// Tests change the disk through the writer, without telling the server, and judge the result only
// by what comes back over HTTP, so whatever the server keeps between requests is tested along with
// the pages.
class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts over a library without books; what a test adds later has to be picked up
    // from the disk while it runs.
    h_.Start();
    w_ = writer::New(h_.root());
  }

  // Opens a new connection for each request. Headers are raw lines, each ending in CRLF. When no
  // reply comes within 10 s the test is marked failed and an empty Reply is returned, so the
  // caller's checks fail too instead of reading a missing value.
  Reply get(const std::string& target, const std::string& headers = "") {
    Conn c(h_.port());
    EXPECT_TRUE(c.SendRequest("GET", target, "", headers));
    auto r = c.Read(10s);
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }

  // The form is sent as given, so the caller must percent-encode it.
  Reply post(const std::string& target, const std::string& form) {
    Conn c(h_.port());
    EXPECT_TRUE(
        c.SendRequest("POST", target, form, "Content-Type: application/x-www-form-urlencoded\r\n"));
    auto r = c.Read(10s);
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }

  // Writes the metadata and then chapters 1 to the given count; a count of 0 leaves a book without
  // chapters. An ASSERT in here ends this helper alone and not the calling test, which goes on
  // with a marked failure.
  void addBook(const scraper::BookMeta& m, int chapters) {
    ASSERT_TRUE(w_->WriteMetadata(m));
    for (int i = 1; i <= chapters; ++i) {
      scraper::Chapter c;
      c.Ref.Number = i;
      // The title has the form of a stored heading: a leading number and a trailing age. Pages are
      // expected to drop both, so chapter 2 is stored as "2 Chapter 2: Part 2 2 days ago" and
      // shown as "Chapter 2: Part 2".
      c.Ref.Title = Format("%d Chapter %d: Part %d %d days ago", i, i, i, i);
      c.Text = Format("Text of chapter %d.", i);
      ASSERT_TRUE(w_->WriteChapter(m.Slug, c));
    }
  }

  static scraper::BookMeta meta(const std::string& slug, const std::string& title) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = title;
    m.Author = "An Author";
    m.Status = "Ongoing";
    m.Genres = {"Fantasy", "Action"};
    m.SourceURL = "https://site.test/book/" + slug;
    return m;
  }

  // The rows of a chapter list, in order.
  static std::vector<int> rows(const std::string& body) {
    std::vector<int> out;
    // The mark ends with the opening quote, so stoi starts at the number and stops at the closing
    // quote: data-chapter="12" yields 12. The list keeps the order of the page, which lets one
    // comparison check content, order and duplicates.
    const std::string mark = "data-chapter=\"";
    for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
      out.push_back(std::stoi(body.substr(at + mark.size())));
    }
    return out;
  }

  ServerHarness h_;
  std::shared_ptr<writer::Writer> w_;
};

// Compares the two forms of four kinds of page: the fragment sent to htmx and the whole document.
// The title holds "&" and "<" to show that it is escaped once in both forms.
TEST_F(UITest, FragmentOnlyForHtmxRequests) {
  addBook(meta("a-book", "Tom & <Jerry>"), 1);
  struct Case {
    const char* header;
    bool fragment;
  };
  // The htmx case must come first, as the later ones look for the fragment it stored inside their
  // documents. The value is matched exactly: "True" and "1" get the whole document.
  const Case cases[] = {
      {"HX-Request: true\r\n", true},
      {"", false},
      {"HX-Request: True\r\n", false},
      {"HX-Request: 1\r\n", false},
  };
  for (const auto& target : {"/", "/scrape", "/books/a-book", "/books/a-book/chapters/1"}) {
    std::string fragment;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(target) + " " + k.header);
      Reply r = get(target, k.header);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("Vary"), "HX-Request, Accept-Encoding");
      if (k.fragment) {
        // The fragment opens with the page's title, which htmx moves to the
        // document, and carries no other title.
        EXPECT_TRUE(r.body.starts_with("<title>")) << r.body.substr(0, 80);
        size_t end = r.body.find("</title>");
        ASSERT_NE(end, std::string::npos);
        EXPECT_THAT(r.body.substr(0, end), HasSubstr(" — quillery"));
        EXPECT_EQ(r.body.find("<title>", 1), std::string::npos);
        EXPECT_THAT(r.body, Not(HasSubstr("<!DOCTYPE html>")));
        // 8 is the length of "</title>", so what is kept is the fragment without its title, which
        // the whole document carries in its head instead.
        fragment = r.body.substr(end + 8);
        continue;
      }
      EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
      EXPECT_TRUE(r.body.ends_with("</body></html>"));
      // The whole document carries the same fragment inside the main element.
      std::string open =
          "<main id=\"main-content\" class=\"min-h-screen\" tabindex=\"-1\" data-hx-history-elt>";
      // The fragment has to fill the main element completely, from the opening tag to the end of
      // the document, so a page loaded directly and one swapped in show the same content.
      EXPECT_THAT(r.body, HasSubstr(open + fragment + "</main></body></html>"));
    }
  }
  Reply r = get("/books/a-book");
  EXPECT_THAT(r.body, HasSubstr("<title>Tom &amp; &lt;Jerry&gt; — quillery</title>"));
  Reply swap = get("/books/a-book", "HX-Request: true\r\n");
  EXPECT_TRUE(swap.body.starts_with("<title>Tom &amp; &lt;Jerry&gt; — quillery</title>"));
}

// Follows the home page from no books to one and then two, which covers the plural in "0 books",
// "1 book" and "2 books" and the hint that goes away with the first book.
TEST_F(UITest, HomeCountsAndCards) {
  Reply empty = get("/");
  EXPECT_THAT(empty.body, HasSubstr("0 books on disk"));
  EXPECT_THAT(empty.body, HasSubstr("No books scraped yet."));
  EXPECT_THAT(empty.body, HasSubstr("id=\"available-heading\" class=\"hidden "));

  scraper::BookMeta m = meta("one-book", "One Book");
  // The total in the metadata is unlike the 3 chapters written on purpose: "12 ch" must come from
  // the metadata and "3 downloaded" from the files.
  m.TotalChapters = 12;
  addBook(m, 3);
  Reply one = get("/");
  EXPECT_THAT(one.body, HasSubstr("1 book on disk"));
  EXPECT_THAT(one.body, Not(HasSubstr("No books scraped yet.")));
  // The filter text joins title, author, status and genres, each followed by a space, hence the
  // blank before the closing quote.
  EXPECT_THAT(one.body, HasSubstr("data-slug=\"one-book\" data-filter=\"One Book An Author Ongoing "
                                  "Fantasy Action \""));
  EXPECT_THAT(one.body, HasSubstr(">12 ch<"));
  EXPECT_THAT(one.body, HasSubstr(">3 downloaded<"));

  addBook(meta("two-book", "Another"), 0);
  Reply two = get("/");
  EXPECT_THAT(two.body, HasSubstr("2 books on disk"));
  // By title: "Another" before "One Book"; a book without chapters shows no
  // download badge.
  EXPECT_LT(two.body.find("data-slug=\"two-book\""), two.body.find("data-slug=\"one-book\""));
  EXPECT_EQ(two.body.find(">0 downloaded<"), std::string::npos);

  // An unknown path, a path without a slug and a trailing slash match no page. The requests name
  // no Accept header, so the short text comes back and not the error page.
  for (const auto& path : {"/nope", "/books", "/books/one-book/"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// Rewrites and adds chapters, then hides the change from anyone who looks at the directory's
// modification time alone. There is no pause between the writes and the next requests, so the
// drawer, the home page and the book page must show the new state at once.
TEST_F(UITest, ListingsFollowTheDiskWithinOneSecond) {
  addBook(meta("fresh", "Fresh"), 2);
  // These first requests give the server a chance to keep the old listing; without them the later
  // checks would not show that it is renewed.
  Reply before = get("/books/fresh/drawer");
  ASSERT_THAT(before.body, HasSubstr("Part 2"));
  EXPECT_THAT(get("/").body, HasSubstr(">2 downloaded<"));

  // Change chapter 2 and add chapter 3, then give the block directory the
  // same modification time as before, as a coarse clock would.
  std::string block = h_.root() + "/fresh/vol-0/1-50";
  struct stat st {};
  // The times are read before the writes, as they are what gets put back below.
  ASSERT_EQ(stat(block.c_str(), &st), 0);
  scraper::Chapter c;
  c.Ref.Number = 2;
  c.Ref.Title = "2 Chapter 2: Renamed";
  c.Text = "New text.";
  ASSERT_TRUE(w_->WriteChapter("fresh", c));
  c.Ref.Number = 3;
  c.Ref.Title = "3 Chapter 3: Added";
  ASSERT_TRUE(w_->WriteChapter("fresh", c));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // utimensat restores access and modification time but cannot set the change time, which moves to
  // the present; that trace of the change remains for the server to see.
  ASSERT_EQ(utimensat(AT_FDCWD, block.c_str(), times, 0), 0);

  Reply after = get("/books/fresh/drawer");
  EXPECT_THAT(after.body, HasSubstr("Chapter 2: Renamed"));
  EXPECT_THAT(after.body, HasSubstr("Chapter 3: Added"));
  EXPECT_THAT(after.body, Not(HasSubstr("Part 2")));
  EXPECT_THAT(get("/").body, HasSubstr(">3 downloaded<"));
  EXPECT_THAT(get("/books/fresh").body, HasSubstr("Chapter 3: Added"));
}

// Walks the chapter list through the sizes that matter with 50 rows a page: 0 chapters, exactly
// 50, and 120, which makes pages of 50, 50 and 20. It also sets the book page against the
// chapters-page route, which treat a page past the end differently.
TEST_F(UITest, BookPageAndChapterPages) {
  addBook(meta("none", "No Chapters"), 0);
  Reply none = get("/books/none");
  EXPECT_EQ(none.status, 200);
  EXPECT_THAT(none.body, HasSubstr("No chapters downloaded yet."));
  EXPECT_THAT(none.body, HasSubstr(">0 downloaded<"));
  EXPECT_THAT(none.body, Not(HasSubstr("id=\"chapter-pagination\"")));
  // A book without chapters has nothing to start or jump to.
  EXPECT_THAT(none.body, Not(HasSubstr("id=\"start-bar\"")));
  EXPECT_THAT(none.body, Not(HasSubstr("id=\"book-jump\"")));
  EXPECT_THAT(none.body, Not(HasSubstr("id=\"latest-bar\"")));
  // The book exists, so this is not a 404: 204 says there are no rows, and htmx leaves the list as
  // it is on that status.
  EXPECT_EQ(get("/books/none/chapters-page?page=1").status, 204);

  // Exactly one full page: the 50th chapter must not bring up page links or an empty second page.
  addBook(meta("fifty", "Fifty"), 50);
  Reply fifty = get("/books/fifty");
  EXPECT_THAT(fifty.body, Not(HasSubstr("id=\"chapter-pagination\"")));
  EXPECT_THAT(fifty.body, HasSubstr("▶ Start reading — Chapter 1</a>"));
  EXPECT_THAT(fifty.body, HasSubstr("id=\"book-jump\""));
  EXPECT_EQ(get("/books/fifty/chapters-page?page=2").status, 204);

  addBook(meta("big", "Big"), 120);
  Reply book = get("/books/big");
  std::vector<int> first;
  for (int i = 1; i <= 50; ++i) first.push_back(i);
  EXPECT_EQ(rows(book.body), first);
  EXPECT_THAT(book.body, HasSubstr(">120 downloaded<"));
  EXPECT_THAT(book.body, HasSubstr("↓ Latest — Chapter 120"));
  EXPECT_THAT(book.body, HasSubstr("id=\"chapter-pagination\""));
  // The whole page holds the page links in their place; the out-of-band mark belongs to the
  // swapped fragment, checked below.
  EXPECT_THAT(book.body, Not(HasSubstr("data-hx-swap-oob")));
  EXPECT_THAT(
      book.body,
      HasSubstr("data-hx-get=\"/books/big/chapters-page?page=3\" data-hx-target=\"#chapter-list\" "
                "data-hx-swap=\"innerHTML\" data-hx-push-url=\"/books/big?page=3\" "
                "data-hx-on--after-request=\"applyProgress('big')\""));
  // A reload of a pushed page address shows that page; one past the end or
  // not a number, the first.
  std::vector<int> second;
  for (int i = 51; i <= 100; ++i) second.push_back(i);
  Reply big2 = get("/books/big?page=2");
  EXPECT_EQ(rows(big2.body), second);
  EXPECT_THAT(big2.body, HasSubstr("aria-current=\"page\" class=\"page-link page-current\" "
                                   "title=\"Chapters 51–100\">2</span>"));
  // The book page always has something to show, so a bad page number falls back to the first page
  // here, while chapters-page answers 204 for page 4.
  for (const auto& q : {"?page=4", "?page=0", "?page=x"}) {
    EXPECT_EQ(rows(get(std::string("/books/big") + q).body), first) << q;
  }
  // The page that holds a chapter, by its number.
  EXPECT_EQ(rows(get("/books/big/chapters-page?chapter=77").body), second);
  // Chapter 77 lies in 51–100, so the request above gets page 2; a number that the book does not
  // hold gets the first page.
  EXPECT_EQ(rows(get("/books/big/chapters-page?chapter=999").body), first);

  Reply p3 = get("/books/big/chapters-page?page=3");
  EXPECT_EQ(p3.status, 200);
  EXPECT_EQ(p3.header("Content-Type"), "text/html; charset=utf-8");
  std::vector<int> third;
  for (int i = 101; i <= 120; ++i) third.push_back(i);
  EXPECT_EQ(rows(p3.body), third);
  // The request swaps the rows inside #chapter-list only. The page links lie outside it, so they
  // come along marked out-of-band and htmx puts them in place by their id.
  EXPECT_THAT(p3.body, HasSubstr("id=\"chapter-pagination\" data-hx-swap-oob=\"true\""));
  EXPECT_THAT(p3.body, HasSubstr("aria-current=\"page\" class=\"page-link page-current\""));
  EXPECT_THAT(p3.body, HasSubstr("aria-label=\"Page 2: Chapters 51–100\""));
  EXPECT_THAT(p3.body, HasSubstr(">3</span>"));
  // Page 3 is the last one, so it has a link back and none forward.
  EXPECT_THAT(p3.body, Not(HasSubstr(">»</a>")));
  EXPECT_THAT(p3.body, HasSubstr(">«</a>"));
  EXPECT_EQ(get("/books/big/chapters-page?page=4").status, 204);
  // The largest 64-bit number: its row offset, 50 times as much, would not fit in the type, and
  // the answer must still be that of a page past the end.
  EXPECT_EQ(get("/books/big/chapters-page?page=9223372036854775807").status, 204);
  // A missing, zero, negative or unreadable page number means page 1, unlike a number that is too
  // large.
  for (const auto& q : {"", "?page=0", "?page=-2", "?page=abc"}) {
    Reply r = get(std::string("/books/big/chapters-page") + q);
    EXPECT_EQ(rows(r.body), first) << q;
  }
  // The fragment is the same whatever the request's headers.
  EXPECT_EQ(get("/books/big/chapters-page?page=3", "HX-Request: true\r\n").body, p3.body);

  EXPECT_EQ(get("/books/missing").status, 404);
  EXPECT_EQ(get("/books/missing").body, "404 page not found\n");
}

// Reads chapters 1, 2, 3 and 7. The gap shows that previous and next go by position in the list
// and not by adding one, and chapter 7 carries template syntax in title and text.
TEST_F(UITest, ReaderPage) {
  addBook(meta("tale", "Tale"), 3);
  scraper::Chapter odd;
  odd.Ref.Number = 7;
  odd.Ref.Title = "7 Chapter 7: The {{Braces}} 3 days ago";
  // Double braces are also the marks of the template engine that renders the page, so text put
  // through it a second time would lose them. The table checks that Markdown is converted as well.
  odd.Text =
      "Some {{.Value}} and {{#SECTION}} here -- see \"this\".\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  ASSERT_TRUE(w_->WriteChapter("tale", odd));

  Reply first = get("/books/tale/chapters/1");
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr("<title>Chapter 1: Part 1 — quillery</title>"));
  EXPECT_THAT(first.body, HasSubstr("const NEXT_N = 2;"));
  // 0 stands for no neighbour, both in these script constants and in the choice of links: chapter
  // 1 has no Previous link and chapter 7 no Next link.
  EXPECT_THAT(first.body, HasSubstr("const PREV_N = 0;"));
  EXPECT_THAT(first.body, HasSubstr("const CHAPTER_N = 1;"));
  EXPECT_THAT(first.body, HasSubstr("const SLUG = \"tale\";"));
  EXPECT_THAT(first.body, Not(HasSubstr("data-hx-push-url=\"true\" title=\"Previous chapter\"")));
  EXPECT_THAT(first.body, HasSubstr("data-hx-push-url=\"true\" title=\"Next chapter\""));
  // The article keeps the stored heading line, as text: the page has one h1.
  EXPECT_THAT(first.body,
              HasSubstr("<div class=\"chapter-heading-line\">1 Chapter 1: Part 1 1 days ago</div>"));
  // The second search starts one past the first hit, so any other h1 in the page, such as one
  // converted from the chapter's own heading line, would be found.
  size_t h1 = first.body.find("<h1");
  ASSERT_NE(h1, std::string::npos);
  EXPECT_EQ(first.body.find("<h1", h1 + 1), std::string::npos);
  EXPECT_THAT(first.body, HasSubstr("aria-selected=\"true\" data-current=\"1\""));
  // Narration is off: no player and no voices.
  EXPECT_THAT(first.body, Not(HasSubstr("id=\"player-play-btn\"")));
  EXPECT_THAT(first.body, Not(HasSubstr("<option value=\"af_bella\"")));

  // Neighbours by position: 3 is followed by 7.
  Reply third = get("/books/tale/chapters/3");
  EXPECT_THAT(third.body, HasSubstr("const NEXT_N = 7;"));
  Reply last = get("/books/tale/chapters/7", "HX-Request: true\r\n");
  EXPECT_THAT(last.body, HasSubstr("const PREV_N = 3;"));
  EXPECT_THAT(last.body, HasSubstr("const NEXT_N = 0;"));
  EXPECT_THAT(last.body, Not(HasSubstr("data-hx-push-url=\"true\" title=\"Next chapter\"")));
  // Template syntax in a chapter reaches the page as text, in both forms.
  for (const auto& hdr : {"", "HX-Request: true\r\n"}) {
    Reply r = get("/books/tale/chapters/7", hdr);
    // The dash and the quotes are changed by the Markdown conversion while the braces stay as
    // written, so the text went through Markdown but was not taken for a template.
    EXPECT_THAT(r.body,
                HasSubstr("Some {{.Value}} and {{#SECTION}} here &ndash; see &ldquo;this&rdquo;."));
    EXPECT_THAT(r.body, HasSubstr("Chapter 7: The {{Braces}}"));
    EXPECT_THAT(r.body, HasSubstr("<table>"));
  }

  // Two kinds of miss with one answer: "0", "-1", "abc" and "1.0" are not positive whole numbers,
  // while chapter 99 and the book "none" are well-formed but not on disk.
  for (const auto& path :
       {"/books/tale/chapters/0", "/books/tale/chapters/-1", "/books/tale/chapters/abc",
        "/books/tale/chapters/99", "/books/none/chapters/1", "/books/tale/chapters/1.0"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

// The reader page carries the chapter's drawer entry and its neighbours'
// only; the whole list comes from the drawer route, kept by the browser
// and revalidated.
TEST_F(UITest, DrawerComesFromItsOwnRoute) {
  addBook(meta("saga", "Saga"), 40);
  // Counts by stepping one character past each hit, so no occurrence is passed over.
  auto count = [](const std::string& body, const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
    return n;
  };
  for (const auto& hdr : {"", "HX-Request: true\r\n"}) {
    Reply page = get("/books/saga/chapters/20", hdr);
    ASSERT_EQ(page.status, 200);
    // Chapter 20 itself and its neighbours 19 and 21, out of 40; chapter 1 has 2 entries for want
    // of a previous chapter.
    EXPECT_EQ(count(page.body, "role=\"option\""), 3u) << hdr;
    for (int n : {19, 20, 21}) {
      EXPECT_THAT(page.body, HasSubstr(Format("data-n=\"%d\"", n))) << hdr;
    }
    EXPECT_THAT(page.body, HasSubstr("data-n=\"20\" aria-selected=\"true\" data-current=\"1\""));
    EXPECT_THAT(page.body, HasSubstr("data-drawer=\"/books/saga/drawer\""));
  }
  // The first chapter has no previous one.
  EXPECT_EQ(count(get("/books/saga/chapters/1").body, "role=\"option\""), 2u);

  Reply drawer = get("/books/saga/drawer");
  ASSERT_EQ(drawer.status, 200);
  EXPECT_EQ(drawer.header("Content-Type"), "text/html; charset=utf-8");
  // no-cache lets the browser store the list but makes it ask again before each use, which the
  // entity tag below turns into a short 304 as long as nothing has changed.
  EXPECT_EQ(drawer.header("Cache-Control"), "no-cache");
  EXPECT_EQ(count(drawer.body, "role=\"option\""), 40u);
  EXPECT_EQ(count(drawer.body, "data-current"), 0u) << "the page marks its own chapter";
  EXPECT_THAT(drawer.body, Not(HasSubstr("<html")));
  EXPECT_THAT(drawer.body, HasSubstr("<span class=\"t\">Chapter 40: Part 40</span>"));
  std::string etag = drawer.header("ETag");
  ASSERT_FALSE(etag.empty());
  Reply same = get("/books/saga/drawer", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());

  // A new chapter changes the list and its tag.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  scraper::Chapter c;
  c.Ref.Number = 41;
  c.Ref.Title = "41 Chapter 41: Late";
  c.Text = "Late.";
  ASSERT_TRUE(w_->WriteChapter("saga", c));
  // Sends the old tag on purpose: the grown list no longer matches it, so the full text must come
  // back with a new tag instead of a 304.
  Reply grown = get("/books/saga/drawer", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(grown.status, 200);
  EXPECT_EQ(count(grown.body, "role=\"option\""), 41u);
  EXPECT_NE(grown.header("ETag"), etag);

  EXPECT_EQ(get("/books/missing/drawer").status, 404);
}

// Reader pages are kept between requests, but never past a change of the
// chapter's text or of the book's listing.
TEST_F(UITest, KeptReaderPagesFollowTheDisk) {
  addBook(meta("kept", "Kept"), 3);
  // Asks for both forms, as one kept page holds both; a rewrite has to replace the two together.
  for (const auto& hdr : {"", "HX-Request: true\r\n"}) {
    EXPECT_THAT(get("/books/kept/chapters/2", hdr).body, HasSubstr("Text of chapter 2."));
  }
  scraper::Chapter c;
  c.Ref.Number = 2;
  c.Ref.Title = "2 Chapter 2: Part 2 2 days ago";  // the same title: the listing may not change
  c.Text = "Rewritten text.";
  // The rewrite is only moments old, so its stamp does not count as settled (that takes more than
  // 3 s) and the server reads the file again. The new text hashes differently from the one the
  // kept page was made from, so the page is rendered anew even if the listing stayed the same.
  ASSERT_TRUE(w_->WriteChapter("kept", c));
  for (const auto& hdr : {"", "HX-Request: true\r\n"}) {
    Reply r = get("/books/kept/chapters/2", hdr);
    EXPECT_THAT(r.body, HasSubstr("Rewritten text.")) << hdr;
    EXPECT_THAT(r.body, Not(HasSubstr("Text of chapter 2."))) << hdr;
  }
  // A new last chapter gives chapter 3 a Next link.
  EXPECT_THAT(get("/books/kept/chapters/3").body, HasSubstr("const NEXT_N = 0;"));
  // The pause puts the new file in a later second than the earlier ones. Chapter 3's own text is
  // not touched, so only the changed listing can tell that its kept page, with no next chapter, is
  // out of date.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  c.Ref.Number = 4;
  c.Ref.Title = "4 Chapter 4: New";
  ASSERT_TRUE(w_->WriteChapter("kept", c));
  EXPECT_THAT(get("/books/kept/chapters/3").body, HasSubstr("const NEXT_N = 4;"));
}

// Writes the chapter files directly and not through the writer, to control each byte of them,
// including a file with nothing but blanks.
TEST_F(UITest, TitlesFromHeadings) {
  scraper::BookMeta m = meta("heads", "Heads");
  ASSERT_TRUE(w_->WriteMetadata(m));
  std::string block = h_.root() + "/heads/vol-0/1-50";
  // The block directory has to be made by hand, since no chapter was written through the writer to
  // bring it about.
  ASSERT_EQ(system(("mkdir -p " + block).c_str()), 0);
  // No line has any text, so firstHeading uses its fallback, "Chapter 1". The stream is a
  // temporary, closed at the end of the statement, so the file is complete before the request.
  std::ofstream(block + "/chapter-1.md") << "  \n\n";
  // firstHeading drops the "# " and SplitChapterTitle the leading number and the age, which leaves
  // "Chapter 2: Dawn".
  std::ofstream(block + "/chapter-2.md") << "# 2 Chapter 2: Dawn 2 years ago\n\nHello\n";
  Reply blank = get("/books/heads/chapters/1");
  EXPECT_THAT(blank.body, HasSubstr("<title>Chapter 1 — quillery</title>"));
  Reply dawn = get("/books/heads/chapters/2");
  EXPECT_THAT(dawn.body, HasSubstr("<title>Chapter 2: Dawn — quillery</title>"));
  EXPECT_THAT(dawn.body, HasSubstr("text-zinc-200\">Chapter 2: Dawn</span>"));
}

// Fills the text fields of a book and a chapter with markup and looks at four pages that show
// them. The alerts carry different letters, so the body of a failed check tells which field came
// through.
TEST_F(UITest, MarkupInBooksIsText) {
  scraper::BookMeta m;
  m.Slug = "xss";
  m.Title = "<script>alert('t')</script>";
  m.Author = "<img src=x onerror=alert('a')>";
  // Starts by closing a quoted attribute, because the status is also written into one, the card's
  // data-filter.
  m.Status = "\"><b>st</b>";
  m.Genres = {"<i>g</i>"};
  m.Summary = "</p><script>alert('s')</script>";
  // Escaping does not change an address like this one, as it holds no tag; it has to be kept out
  // of href and src by its scheme, here and for the source address.
  m.Cover = "javascript:alert('c')";
  m.SourceURL = "javascript:alert('u')";
  ASSERT_TRUE(w_->WriteMetadata(m));
  scraper::Chapter c;
  c.Ref.Number = 1;
  c.Ref.Title = "1 <script>alert('h')</script>";
  c.Text =
      "<script>alert('x')</script>\n\n<img src=x "
      "onerror=alert('y')>\n\n[link](javascript:alert('z'))";
  ASSERT_TRUE(w_->WriteChapter("xss", c));

  for (const auto& path :
       {"/", "/books/xss", "/books/xss/chapters/1", "/books/xss/chapters-page"}) {
    Reply r = get(path);
    SCOPED_TRACE(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(r.body, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(r.body, Not(HasSubstr("<i>g</i>")));
    EXPECT_THAT(r.body, Not(HasSubstr("<b>st</b>")));
    EXPECT_THAT(r.body, Not(HasSubstr("href=\"javascript:")));
    EXPECT_THAT(r.body, Not(HasSubstr("src=\"javascript:")));
  }
  Reply book = get("/books/xss");
  // The title must still be there as readable text: escaped, not cut out.
  EXPECT_THAT(book.body, HasSubstr("&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt;"));
}

TEST_F(UITest, ScrapeFromTheInterface) {
  // Both "+" and "%20" decode to a space, so the field is three blanks, which trimming leaves
  // empty.
  Reply blank = post("/ui/scrape/book", "url=+%20+");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, scrapeStatusHTML("error", "Please enter a book URL."));
  // Also shows that the blank request started no job.
  EXPECT_EQ(get("/ui/scrape/status").body, scrapeStatusHTML("idle", "No scrape has been started."));

  Reply started =
      post("/ui/scrape/book", "url=%20http%3A%2F%2Fsite.test%2Fbook%2Fa%3Fx%3D%3C%26%20");
  EXPECT_EQ(started.header("Content-Type"), "text/html; charset=utf-8");
  // The expected text is given unescaped, as scrapeStatusHTML does the escaping. The encoded
  // blanks at both ends of the address are trimmed, and the encoded "&" stays part of it instead
  // of starting a new field.
  EXPECT_EQ(started.body, scrapeStatusHTML("running", "Scraping http://site.test/book/a?x=<&…"));
  ASSERT_TRUE(h_.novel()->WaitStarted(1));
  // The job gets the address itself, without the entities used in the pill.
  EXPECT_EQ(h_.novel()->urls()[0], "http://site.test/book/a?x=<&");
  // No title is known yet, so the pill names the address, and with nothing listed it shows no
  // counts.
  EXPECT_EQ(get("/ui/scrape/status").body,
            scrapeStatusHTML("running", "Scraping http://site.test/book/a?x=<&…"));
  EXPECT_EQ(post("/ui/scrape/book", "url=http://site.test/book/x").body,
            scrapeStatusHTML("busy", "A scrape job is already running. Please wait."));
  // The JSON API shares the one job at a time.
  Conn c(h_.port());
  ASSERT_TRUE(c.SendRequest("POST", "/scrape", "{}"));
  // The API refuses with a status code where the interface answers with a busy pill.
  EXPECT_EQ(c.Read()->status, 409);

  // The book's page could not be read: the job failed, with the reason,
  // though the run itself ended without an error.
  h_.novel()->Release();
  ASSERT_TRUE(h_.WaitIdle());
  // The run's own error is empty, but one book failed and the job has an address, so the status
  // handler takes the reason from the book's report.
  EXPECT_EQ(get("/ui/scrape/status").body, scrapeStatusHTML("error", "Failed: not a book page"));
  // The URL comes from the query string as well.
  EXPECT_THAT(post("/ui/scrape/book?url=http%3A%2F%2Fsite.test%2Fq", "").body,
              HasSubstr("Scraping http://site.test/q…"));
  h_.novel()->Release();
  ASSERT_TRUE(h_.WaitIdle());
  EXPECT_THAT(get("/ui/scrape/status").body, HasSubstr("Failed: not a book page"));

  // A catalogue scrape from the API is reported too; its one book fails,
  // the catalogue as a whole is done.
  ASSERT_TRUE(c.SendRequest("POST", "/scrape", "{}"));
  EXPECT_EQ(c.Read()->status, 202);
  // The count runs over the whole test: two single-book jobs came before this one.
  ASSERT_TRUE(h_.novel()->WaitStarted(3));
  EXPECT_THAT(get("/ui/scrape/status").body, HasSubstr("Scraping the catalogue…"));
  h_.novel()->Release();
  ASSERT_TRUE(h_.WaitIdle());
  Reply done = get("/ui/scrape/status");
  // With no address the failed book does not make the job a failure. No chapters and one book also
  // check both plural forms.
  EXPECT_THAT(done.body, HasSubstr("Done: 0 chapters saved, 1 book failed"));
  EXPECT_THAT(done.body, HasSubstr("data-state=\"done\""));
}

// A browser that asks for a missing page gets the library's layout with the
// error and a link home; other clients and htmx swaps keep the short text.
TEST_F(UITest, ErrorPagesForBrowsers) {
  addBook(meta("tale", "A Tale"), 2);
  const std::string html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  // The paths cover an unknown route, a missing book, a missing chapter, a chapter that is not a
  // number, a trailing slash and a download of a missing book, so the error page must not depend
  // on which part of the server finds nothing.
  for (const auto& path : {"/nope", "/books/none", "/books/tale/chapters/99",
                           "/books/tale/chapters/abc", "/books/tale/", "/books/none/epub"}) {
    SCOPED_TRACE(path);
    Reply page = get(path, html);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>"));
    EXPECT_THAT(page.body, HasSubstr("<title>Page not found — quillery</title>"));
    EXPECT_THAT(page.body, HasSubstr("<h1"));
    EXPECT_THAT(page.body, HasSubstr("<a href=\"/\""));
    // The skip link belongs to the common layout, so finding it shows that the error sits inside
    // that layout.
    EXPECT_THAT(page.body, HasSubstr("class=\"skip-link\""));

    Reply plain = get(path);
    EXPECT_EQ(plain.status, 404);
    EXPECT_EQ(plain.body, "404 page not found\n");
    // The htmx header outweighs Accept: a swap that asks for HTML still gets the short text and
    // not a whole document.
    Reply swap = get(path, html + "HX-Request: true\r\n");
    EXPECT_EQ(swap.status, 404);
    EXPECT_EQ(swap.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace quillery::server
