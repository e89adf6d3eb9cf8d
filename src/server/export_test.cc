// The EPUB download, the kept cover and the OPDS catalogue through HTTP.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "http/test_client.h"
#include "server/test_server.h"
#include "testutil/fake_process.h"
#include "writer/book_files.h"
#include "writer/update_history.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Reply;
using testing::ServerHarness;

// The names of an archive's entries, or an empty list when it is none.
std::vector<std::string> zipNames(const std::string& data) {
  std::vector<std::string> names;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the bytes with the caller: libzip reads them in place, so data must outlive the
  // archive.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  // ZIP_CHECKCONS adds stricter consistency checks, so a damaged archive gives an empty list
  // instead of a partly plausible one.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  if (za == nullptr) {
    // A successful open takes over the source and zip_close releases it. After a failed open it
    // still belongs to this function and must be freed here.
    if (src) zip_source_free(src);
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  }
  zip_close(za);
  return names;
}

// Turns an href as the feed spells it into an address that can be requested, so "?a=1&amp;b=2"
// becomes "?a=1&b=2". Each replacement shortens the string, which is why searching from the start
// again comes to an end.
std::string unescape(std::string s) {
  for (auto [from, to] :
       {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, strlen(from), to);
  }
  return s;
}

// The href of the feed's link with this rel, or "".
std::string linkHref(const std::string& feed, const std::string& rel) {
  std::smatch m;
  // The rel goes into the pattern as it is, so it should hold no regex characters. Only a link
  // with href directly after rel is matched.
  std::regex re("<link rel=\"" + rel + "\" href=\"([^\"]*)\"");
  return std::regex_search(feed, m, re) ? unescape(m[1]) : "";
}

// The slugs of the feed's entries, in order.
std::vector<std::string> entrySlugs(const std::string& feed) {
  std::vector<std::string> out;
  // Other ids, such as one for the feed itself, lack this prefix and are passed over. The slug is
  // returned as the feed spells it, without unescaping.
  std::regex re("<id>urn:quillery:book:([^<]*)</id>");
  for (auto it = std::sregex_iterator(feed.begin(), feed.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Starts a server and opens a separate writer on the same root directory. Tests change the library
// through w_ while the server runs and then look at the outcome over HTTP, so they also check that
// the server notices changes on disk.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Start(options());
    w_ = writer::New(h_.root());
  }
  // Read by SetUp before the server starts; a derived fixture can override it to run with other
  // settings.
  virtual Options options() { return {}; }

  Reply request(const std::string& method, const std::string& target,
                const std::string& headers = "") {
    // Each call opens its own connection, so several threads can call this at once. A failed
    // exchange is recorded and gives an empty Reply, which lets the caller carry on to its own
    // checks.
    Conn c(h_.port());
    EXPECT_TRUE(c.SendRequest(method, target, "", headers));
    // A reply to HEAD may carry a Content-Length although no body follows, so the reader has to be
    // told not to wait for one.
    auto r = c.Read(20s, method == "HEAD");
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }
  Reply get(const std::string& target) { return request("GET", target); }

  // Writes chapters 1 to the given count; with 0 the book has metadata only. A failed ASSERT
  // leaves just this helper, not the test that called it.
  void addBook(const scraper::BookMeta& m, int chapters) {
    ASSERT_TRUE(w_->WriteMetadata(m));
    for (int i = 1; i <= chapters; ++i) {
      scraper::Chapter c;
      c.Ref.Number = i;
      c.Ref.Title = Format("%d Chapter %d: Part %d", i, i, i);
      c.Text = Format("Text of chapter %d.", i);
      ASSERT_TRUE(w_->WriteChapter(m.Slug, c));
    }
  }

  // A book with an author and a source address, which tests then adjust. The slug also ends the
  // source address, unencoded.
  static scraper::BookMeta meta(const std::string& slug, const std::string& title) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = title;
    m.Author = "An Author";
    m.SourceURL = "https://site.test/book/" + slug;
    return m;
  }

  // Every page of an acquisition feed, following its next links.
  std::vector<std::string> walk(const std::string& first) {
    std::vector<std::string> pages;
    std::string next = first;
    // The limit of 100 pages ends the walk if next links ever form a circle.
    while (!next.empty() && pages.size() < 100) {
      Reply r = get(next);
      EXPECT_EQ(r.status, 200) << next;
      EXPECT_EQ(r.header("Content-Type"),
                "application/atom+xml;profile=opds-catalog;kind=acquisition");
      pages.push_back(r.body);
      // Links are absolute, at the origin the request named.
      next = linkHref(r.body, "next");
      if (next.empty()) break;
      EXPECT_TRUE(next.starts_with("http://127.0.0.1/opds/")) << next;
      next = next.substr(std::string("http://127.0.0.1").size());
    }
    return pages;
  }

  ServerHarness h_;
  std::shared_ptr<writer::Writer> w_;
};

TEST_F(ExportTest, EPUBDownloadsWithItsLengthAndName) {
  addBook(meta("the gate", "The Gate"), 3);
  // The slug has a space, so it is percent-encoded in the address. The download's file name comes
  // from the title instead, as the header check below shows.
  Reply r = get("/books/the%20gate/epub/3");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/epub+zip");
  EXPECT_THAT(r.header("Content-Disposition"), HasSubstr("filename=\"The Gate.epub\""));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  auto names = zipNames(r.body);
  ASSERT_FALSE(names.empty());
  // The EPUB container format requires mimetype to be the first entry, so its position matters and
  // not just its presence.
  EXPECT_EQ(names[0], "mimetype");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(std::find(names.begin(), names.end(), Format("OEBPS/text/chapter-%d.xhtml", n)),
              names.end());
  }

  // The GET above has already built the archive, so HEAD can state its length.
  // HeadOnAnEPUBDoesNotBuildIt covers the case before any build.
  Reply head = request("HEAD", "/books/the%20gate/epub/3");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");

  // The encoded slash must not be taken as a path separator that reaches another directory. An
  // absent book is a 404 even with a chapter count, not a redirect to another count.
  for (const char* absent : {"/books/absent/epub", "/books/a%2Fb/epub", "/books/absent/epub/0"}) {
    EXPECT_EQ(get(absent).status, 404) << absent;
  }
  // The archive was built in a file that no directory holds.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("quillery-epub-")));
  }
}

TEST_F(ExportTest, EPUBAddressNamesTheChapterCountAndOthersRedirectToIt) {
  addBook(meta("the gate", "The Gate"), 2);
  // The book has two chapters, so only "/epub/2" is its address. "02" has the same value but
  // another spelling and is redirected too, which leaves one address for each state of the book.
  for (const char* old : {"/books/the%20gate/epub", "/books/the%20gate/epub/1",
                          "/books/the%20gate/epub/x", "/books/the%20gate/epub/02"}) {
    Reply r = get(old);
    EXPECT_EQ(r.status, 302) << old;
    EXPECT_EQ(r.header("Location"), "/books/the%20gate/epub/2") << old;
  }
  // A grown book is a new address.
  scraper::Chapter c;
  c.Ref.Number = 3;
  c.Ref.Title = "3 Chapter 3";
  c.Text = "Three.";
  ASSERT_TRUE(w_->WriteChapter("the gate", c));
  // The address that was right a moment ago now redirects, because the count is taken from the
  // library at the time of the request.
  EXPECT_EQ(get("/books/the%20gate/epub/2").header("Location"), "/books/the%20gate/epub/3");
  EXPECT_EQ(get("/books/the%20gate/epub/3").status, 200);
  EXPECT_THAT(get("/opds/books").body, HasSubstr("href=\"http://127.0.0.1/books/the%20gate/epub/3\""));
}

TEST_F(ExportTest, BookPageLinksTheEPUB) {
  // An ampersand in the slug checks that the page percent-encodes it, as "a%26b", in the links it
  // writes.
  addBook(meta("a&b", "A"), 1);
  // Covers two edge cases at once: no source address means no Source link, and no chapters still
  // gives a download address, ending in 0.
  scraper::BookMeta no_source = meta("plain", "Plain");
  no_source.SourceURL.clear();
  addBook(no_source, 0);
  Reply r = get("/books/a%26b");
  EXPECT_THAT(r.body, HasSubstr("href=\"/books/a%26b/epub/1\" download"));
  EXPECT_THAT(r.body, HasSubstr(">Download EPUB</a>"));
  Reply p = get("/books/plain");
  EXPECT_THAT(p.body, HasSubstr("href=\"/books/plain/epub/0\" download"));
  EXPECT_THAT(p.body, Not(HasSubstr(">Source</a>")));
}

// Adds a source site, run as a separate process, from which covers can be fetched. One process
// serves the whole suite to save starting it for each test, so its state has to be reset between
// tests.
class CoverTest : public ExportTest {
 protected:
  static void SetUpTestSuite() { site_ = new testutil::FakeProcess("source_site.py"); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // The stand-in site on loopback is the source site, whose covers are
  // fetched wherever it is.
  void SetUp() override {
    ASSERT_TRUE(site_->ok());
    // Request counts would otherwise carry over: one test fetches /covers/covered.jpg, while
    // another expects that path to have been asked for 0 times.
    testutil::HttpRequest("POST", site_->url() + "/_admin/reset");
    // Must come before ExportTest::SetUp, which starts the server, so that the server has the
    // right site address from its first request.
    h_.novel()->SetSiteURL(site_->url());
    ExportTest::SetUp();
  }
  // Asks the site how often it was requested for the path. A path it has not counted, or a stats
  // reply that does not parse, gives 0.
  static int fetched(const std::string& path) {
    auto r = testutil::HttpRequest("GET", site_->url() + "/_admin/stats");
    auto j = ParseJSON(r.body);
    if (!j || !j->contains("paths") || !(*j)["paths"].contains(path)) return 0;
    return (*j)["paths"][path].get<int>();
  }
  static testutil::FakeProcess* site_;
};
testutil::FakeProcess* CoverTest::site_ = nullptr;

TEST_F(CoverTest, CoverIsFetchedOnceAndKeptBesideTheBook) {
  scraper::BookMeta m = meta("covered", "Covered");
  m.Cover = "/covers/covered.jpg";  // root-relative to the source site
  m.SourceURL = site_->url() + "/book/covered";
  addBook(m, 2);

  Reply r = get("/books/covered/epub/2");
  ASSERT_EQ(r.status, 200);
  auto names = zipNames(r.body);
  // The address ends in .jpg but the site sends a GIF, so the extension must come from the image
  // and not from the address. The same name is expected on disk.
  EXPECT_NE(std::find(names.begin(), names.end(), "OEBPS/images/cover.gif"), names.end());
  EXPECT_TRUE(std::filesystem::exists(h_.root() + "/covered/cover.gif"));

  Reply cover = get("/books/covered/cover");
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.header("Content-Type"), "image/gif");
  EXPECT_EQ(cover.body.substr(0, 6), "GIF89a");
  // The second download must take the cover from the kept file; the count on the next line stays 1
  // only then.
  EXPECT_EQ(get("/books/covered/epub/2").status, 200);
  EXPECT_EQ(fetched("/covers/covered.jpg"), 1);
  // The kept cover is what the catalogue offers.
  Reply feed = get("/opds/books");
  EXPECT_THAT(feed.body, HasSubstr("<link rel=\"http://opds-spec.org/image\" "
                                   "href=\"http://127.0.0.1/books/covered/cover\" "
                                   "type=\"image/gif\"/>"));
  EXPECT_THAT(feed.body, HasSubstr("<link rel=\"http://opds-spec.org/image/thumbnail\" "
                                   "href=\"http://127.0.0.1/books/covered/thumbnail\" "
                                   "type=\"image/jpeg\"/>"));
  Reply thumb = get("/books/covered/thumbnail");
  EXPECT_EQ(thumb.status, 200);
  // The thumbnail is a JPEG even though the kept cover is a GIF, so it is a converted image and
  // not a copy.
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.body.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(CoverTest, ManyRequestsForASlowCoverMakeOneFetch) {
  scraper::BookMeta m = meta("slow", "Slow");
  m.Cover = "/covers/slow.jpg";
  m.SourceURL = site_->url() + "/book/slow";
  addBook(m, 1);
  // The path is a regular expression inside JSON, hence the doubled backslash. The delay holds the
  // first fetch open while the other clients arrive, so they meet a fetch in progress and not a
  // finished one.
  testutil::HttpRequest("POST", site_->url() + "/_admin/faults",
                        R"([{"path": "^/covers/slow\\.jpg$", "delay": 0.5}])");
  constexpr int kRequests = 16;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vector never reallocates.
  std::vector<int> status(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest can be
    // captured by reference, since the threads are joined before it goes out of scope.
    clients.emplace_back([&, i] {
      // Eight clients ask for the cover and eight for the thumbnail, so both routes must share the
      // one fetch.
      status[i] = get(i % 2 ? "/books/slow/cover" : "/books/slow/thumbnail").status;
    });
  }
  for (auto& c : clients) c.join();
  testutil::HttpRequest("POST", site_->url() + "/_admin/faults", "[]");
  EXPECT_EQ(status, std::vector<int>(kRequests, 200));
  EXPECT_EQ(fetched("/covers/slow.jpg"), 1);
  // While it waited, the server answered others.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(CoverTest, NoCoverWhenItCannotBeHad) {
  // The cases cover a failed fetch, a reply that is no image, schemes other than HTTP, other names
  // for the loopback host, and an address with a user name and password. Where fetched is empty,
  // the site must not be asked at all.
  struct Case {
    std::string slug;
    std::string cover;
    std::string fetched;  // the stand-in path asked for, or ""
  } cases[] = {
      {"missing", "/no/such/cover.jpg", "/no/such/cover.jpg"},       // 404
      {"not-an-image", "/book/not-an-image", "/book/not-an-image"},  // an HTML page
      {"local-file", "file:///etc/passwd", ""},
      {"data", "data:image/gif;base64,R0lGODlhAQABAAAAACw=", ""},
      // The stand-in under another name: an inside service, never contacted.
      {"inside", "http://localhost:" + std::to_string(site_->port()) + "/covers/covered.jpg", ""},
      {"inside-v6", "http://[::1]:" + std::to_string(site_->port()) + "/covers/covered.jpg", ""},
      {"user", "http://u:p@127.0.0.1:" + std::to_string(site_->port()) + "/covers/covered.jpg",
       ""},
  };
  for (const auto& c : cases) {
    scraper::BookMeta m = meta(c.slug, c.slug);
    m.Cover = c.cover;
    m.SourceURL = site_->url() + "/book/" + c.slug;
    addBook(m, 1);
    // The second round shows that a remembered failure still gives a complete book.
    for (int i = 0; i < 2; ++i) {
      Reply r = get("/books/" + c.slug + "/epub/1");
      ASSERT_EQ(r.status, 200) << c.slug;
      // The cover page is the title then, with no image.
      for (const auto& n : zipNames(r.body)) EXPECT_THAT(n, Not(HasSubstr("images/"))) << c.slug;
    }
    EXPECT_EQ(get("/books/" + c.slug + "/cover").status, 404) << c.slug;
    EXPECT_EQ(get("/books/" + c.slug + "/thumbnail").status, 404) << c.slug;
    // The catalogue advertises no cover that failed.
    EXPECT_THAT(get("/opds/books").body,
                Not(HasSubstr("href=\"http://127.0.0.1/books/" + c.slug + "/cover\"")))
        << c.slug;
    // A failure is remembered: the address is asked once.
    if (!c.fetched.empty()) {
      // Two downloads, a cover and a thumbnail request have gone before this, and only the first
      // may have reached the site.
      EXPECT_EQ(fetched(c.fetched), 1) << c.slug;
    }
    EXPECT_FALSE(std::filesystem::exists(h_.root() + "/" + c.slug + "/cover.gif")) << c.slug;
  }
  // Three cases point at this path on the site's port, so 0 shows they were refused before a
  // connection brought a request. The five warnings expected below are those three plus "missing"
  // and "not-an-image".
  EXPECT_EQ(fetched("/covers/covered.jpg"), 0);
  // Each refused or failed address is a warning (file: and data: are never fetched).
  EXPECT_EQ(h_.Lines("cover fetch failed").size(), 5u);
}

TEST_F(ExportTest, CatalogueStartsWithItsFeeds) {
  // The root is a navigation feed: it links to other feeds, so its kind differs from the
  // acquisition kind that walk expects of book lists.
  Reply r = get("/opds");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/atom+xml;profile=opds-catalog;kind=navigation");
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"subsection\" href=\"http://127.0.0.1/opds/books\""));
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"http://opds-spec.org/sort/new\" "
                                "href=\"http://127.0.0.1/opds/recent\""));
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"http://opds-spec.org/sort/popular\" "
                                "href=\"http://127.0.0.1/opds/popular\""));
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"search\" href=\"http://127.0.0.1/opds/search.xml\" "
                                "type=\"application/opensearchdescription+xml\""));

  Reply os = request("GET", "/opds/search.xml");
  EXPECT_EQ(os.header("Content-Type"), "application/opensearchdescription+xml");
  // The test client names the host 127.0.0.1.
  EXPECT_THAT(os.body, HasSubstr("template=\"http://127.0.0.1/opds/search?q={searchTerms}\""));
}

TEST_F(ExportTest, PagesWalkEveryBookOnceInTitleOrder) {
  // 120 books; titles repeat, so only the slug tells some apart.
  std::set<std::string> want;
  for (int i = 0; i < 120; ++i) {
    // Pads with zeros by dropping the leading 1: for 7, "1007" becomes "007". String order is then
    // the same as number order.
    std::string n = std::to_string(1000 + i).substr(1);
    // Every third book, 40 in all, is titled "Same", so a sort by title alone could repeat or lose
    // books where a page ends among them.
    scraper::BookMeta m = meta("book-" + n, i % 3 == 0 ? "Same" : "T" + n);
    ASSERT_TRUE(w_->WriteMetadata(m));
    want.insert(m.Slug);
  }
  auto pages = walk("/opds/books");
  // 120 books at 50 a page make pages of 50, 50 and 20.
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& p : pages) {
    auto slugs = entrySlugs(p);
    EXPECT_LE(slugs.size(), 50u);
    seen.insert(seen.end(), slugs.begin(), slugs.end());
  }
  // The count and the set are both needed: the set alone would hide a repeated book, and the count
  // alone would hide one repeated in place of another.
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.front(), "book-000");  // "Same" before "T001", then by slug
  // The next book titled "Same" is number 3; 001 and 002 have titles starting with T.
  EXPECT_EQ(seen[1], "book-003");
  EXPECT_THAT(pages[0], HasSubstr("<opensearch:totalResults>120</opensearch:totalResults>"));
  EXPECT_EQ(linkHref(pages[0], "last"), "http://127.0.0.1/opds/books?page=3");
  EXPECT_EQ(linkHref(pages[2], "previous"), "http://127.0.0.1/opds/books?page=2");
  EXPECT_EQ(linkHref(pages[0], "previous"), "");
  // Past the last page, and pages that are no page numbers.
  EXPECT_TRUE(entrySlugs(get("/opds/books?page=4").body).empty());
  // A page that is not a number is treated as the first page.
  EXPECT_EQ(entrySlugs(get("/opds/books?page=x").body), entrySlugs(pages[0]));
  // This number does not fit in 64 bits, and must still give a normal reply.
  EXPECT_EQ(get("/opds/books?page=99999999999999999999").status, 200);
  // The largest signed 64-bit value: multiplying it by the page size would overflow. The start
  // index expected below is 121, one past the 120 books, so the offset has to be limited to the
  // end of the list.
  Reply huge = get("/opds/books?page=9223372036854775807");
  EXPECT_EQ(huge.status, 200);
  EXPECT_TRUE(entrySlugs(huge.body).empty());
  EXPECT_THAT(huge.body, HasSubstr("<opensearch:startIndex>121</opensearch:startIndex>"));
}

TEST_F(ExportTest, RecentFeedPutsTheNewestChapterFirst) {
  for (int i = 0; i < 3; ++i) addBook(meta(Format("b%d", i), Format("Book %d", i)), 1);
  addBook(meta("empty", "Empty"), 0);
  // b1's chapter is the newest, b2's the oldest; a book without chapters
  // counts by its metadata file.
  auto set = [&](const std::string& path, time_t t) {
    // The two entries are access and modification time; both are set to the same whole second.
    // Fixed times make the order independent of how fast the files were written.
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  };
  set(h_.root() + "/b0/vol-0/1-50/chapter-1.md", 1'700'000'200);
  set(h_.root() + "/b1/vol-0/1-50/chapter-1.md", 1'700'000'300);
  set(h_.root() + "/b2/vol-0/1-50/chapter-1.md", 1'700'000'000);
  set(h_.root() + "/empty/metadata.yaml", 1'700'000'100);
  auto pages = walk("/opds/recent");
  ASSERT_EQ(pages.size(), 1u);
  // Times after 1'700'000'000 are 300 for b1, 200 for b0, 100 for empty and 0 for b2, which gives
  // this order.
  EXPECT_EQ(entrySlugs(pages[0]), (std::vector<std::string>{"b1", "b0", "empty", "b2"}));
  // This is b1's time, 1'700'000'300, written in UTC.
  EXPECT_THAT(pages[0], HasSubstr("<updated>2023-11-14T22:18:20Z</updated>"));
}

TEST_F(ExportTest, SearchFindsTitleOrAuthorInAnyCase) {
  scraper::BookMeta a = meta("dragon", "The Dragon Gate");
  scraper::BookMeta b = meta("river", "River Song");
  // The word asked for is only part of the author's name and in another case, so the match must
  // ignore case and look inside words.
  b.Author = "Jane DRAGONFLY";
  scraper::BookMeta c = meta("other", "Other");
  for (const auto& m : {a, b, c}) ASSERT_TRUE(w_->WriteMetadata(m));
  struct Case {
    std::string q;
    std::vector<std::string> slugs;
  } cases[] = {
      {"dragon", {"river", "dragon"}},  // by title
      {"%20Song%20", {"river"}},
      {"nothing", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A query that is empty or finds nothing must still give a valid feed with status 200.
    Reply r = get("/opds/search?q=" + c.q);
    EXPECT_EQ(r.status, 200) << c.q;
    EXPECT_EQ(entrySlugs(r.body), c.slugs) << c.q;
  }
  // Paging keeps the query.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(w_->WriteMetadata(meta(Format("s%02d", i), "Saga")));
  // The 60 new books fill one page of 50 and one of 10. If the next link dropped the query, the
  // second page would not bring the total to 60.
  auto pages = walk("/opds/search?q=saga");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(entrySlugs(pages[0]).size() + entrySlugs(pages[1]).size(), 60u);
}

TEST_F(ExportTest, FeedEntriesEscapeLibraryText) {
  // Holds angle brackets, both kinds of quotes and an ampersand, so that each character with a
  // predefined XML entity is checked.
  scraper::BookMeta m = meta("x", "<script>alert('t')</script> & \"T\"");
  m.Author = "<b>A</b>";
  m.Summary = "<img src=x onerror=alert(1)> & more";
  m.Genres = {"<G>"};
  ASSERT_TRUE(w_->WriteMetadata(m));
  Reply r = get("/opds/books");
  EXPECT_THAT(r.body, HasSubstr("<title>&lt;script&gt;alert(&apos;t&apos;)&lt;/script&gt; "
                                "&amp; &quot;T&quot;</title>"));
  EXPECT_THAT(r.body, HasSubstr("<name>&lt;b&gt;A&lt;/b&gt;</name>"));
  EXPECT_THAT(r.body, HasSubstr("<summary type=\"text\">&lt;img src=x onerror=alert(1)&gt; "
                                "&amp; more</summary>"));
  EXPECT_THAT(r.body, HasSubstr("<category term=\"&lt;G&gt;\" label=\"&lt;G&gt;\"/>"));
  EXPECT_THAT(r.body, HasSubstr("<link rel=\"http://opds-spec.org/acquisition\" "
                                "href=\"http://127.0.0.1/books/x/epub/0\" "
                                "type=\"application/epub+zip\""));
  // The checks above show that escaped text is present; these two show that no raw copy stands
  // elsewhere in the feed.
  EXPECT_THAT(r.body, Not(HasSubstr("<script")));
  EXPECT_THAT(r.body, Not(HasSubstr("<img")));
}

TEST_F(ExportTest, FeedsAndEPUBsAnswerNotModifiedToTheirValidator) {
  addBook(meta("a", "Alpha"), 2);
  // Covers the navigation feed, two book feeds and a download, which must all follow the same
  // rules for conditional requests.
  for (const char* path : {"/opds", "/opds/books", "/opds/recent", "/books/a/epub/2"}) {
    SCOPED_TRACE(path);
    Reply first = get(path);
    ASSERT_EQ(first.status, 200);
    std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    Reply again = request("GET", path, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // The 304 repeats the tag, so a client can go on using its stored copy with the same
    // validator.
    EXPECT_EQ(again.header("ETag"), etag);
    // Another validator gets the whole reply.
    EXPECT_EQ(request("GET", path, "If-None-Match: \"other\"\r\n").status, 200);
  }
  // New metadata changes the feed, a new chapter the book.
  Reply feed = get("/opds/books");
  Reply book = get("/books/a/epub/2");
  // Renaming the book must change the feed's tag. The chapter written next must change the book's
  // tag, and it also moves the download from "/epub/2" to "/epub/3".
  ASSERT_TRUE(w_->WriteMetadata(meta("a", "Alpha Renamed")));
  scraper::Chapter c;
  c.Ref.Number = 3;
  c.Ref.Title = "3 Chapter 3";
  c.Text = "More.";
  ASSERT_TRUE(w_->WriteChapter("a", c));
  EXPECT_EQ(request("GET", "/opds/books", "If-None-Match: " + feed.header("ETag") + "\r\n").status,
            200);
  // The tag comes from the two-chapter book, so it must not match although the request already
  // uses the new address.
  EXPECT_EQ(request("GET", "/books/a/epub/3", "If-None-Match: " + book.header("ETag") + "\r\n").status,
            200);
  // Last-Modified is honoured when no entity tag is sent.
  Reply now = get("/books/a/epub/3");
  ASSERT_FALSE(now.header("Last-Modified").empty());
  // Sending back the very date the server gave must count as unmodified; the comparison includes
  // equality.
  EXPECT_EQ(request("GET", "/books/a/epub/3", "If-Modified-Since: " + now.header("Last-Modified") +
                                                "\r\n").status,
            304);
  // A date long before the book was written must bring the whole reply.
  EXPECT_EQ(request("GET", "/books/a/epub/3", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n")
                .status,
            200);
}

TEST_F(ExportTest, HeadOnAnEPUBDoesNotBuildIt) {
  addBook(meta("h", "Head"), 3);
  // Before any build the length is not known, so none is sent: the book was
  // not built to answer.
  Reply head = request("HEAD", "/books/h/epub/3");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/epub+zip");
  EXPECT_EQ(head.header("Content-Length"), "");
  EXPECT_FALSE(head.header("ETag").empty());
  Reply got = get("/books/h/epub/3");
  ASSERT_EQ(got.status, 200);
  // The tag was already given before the archive existed, so it has to come from the state of the
  // book and not from the built bytes.
  EXPECT_EQ(got.header("ETag"), head.header("ETag"));
  // After a build of the same book, HEAD gives its length.
  Reply again = request("HEAD", "/books/h/epub/3");
  // The length is now known from the build that answered the GET.
  EXPECT_EQ(again.header("Content-Length"), std::to_string(got.body.size()));
}

TEST_F(ExportTest, FacetsByGenreAndStatus) {
  struct Book {
    const char* slug;
    std::vector<std::string> genres;
    const char* status;
  } books[] = {
      {"f1", {"Fantasy", "Action"}, "Ongoing"},
      {"f2", {"Fantasy"}, "Completed"},
      {"r1", {"Romance"}, "Ongoing"},
  };
  for (const auto& b : books) {
    auto m = meta(b.slug, b.slug);
    m.Genres = b.genres;
    m.Status = b.status;
    ASSERT_TRUE(w_->WriteMetadata(m));
  }
  // The expected links show two rules. An active facet links to the feed without that filter, so
  // following it again switches it off. Counts are taken within the current choice: under Fantasy,
  // Completed counts 1 because only f2 has both.
  struct Case {
    std::string target;
    std::vector<std::string> slugs;
    std::vector<std::string> facets;  // substrings of the facet links
  } cases[] = {
      {"/opds/books",
       {"f1", "f2", "r1"},
       {"href=\"http://127.0.0.1/opds/books?genre=Fantasy\" "
        "type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\" title=\"Fantasy\" "
        "opds:facetGroup=\"Genre\" thr:count=\"2\"/>",
        "title=\"Ongoing\" opds:facetGroup=\"Status\" thr:count=\"2\"/>"}},
      {"/opds/books?genre=Fantasy",
       {"f1", "f2"},
       {"href=\"http://127.0.0.1/opds/books\" "
        "type=\"application/atom+xml;profile=opds-catalog;kind=acquisition\" title=\"Fantasy\" "
        "opds:facetGroup=\"Genre\" opds:activeFacet=\"true\" thr:count=\"2\"/>",
        "title=\"Completed\" opds:facetGroup=\"Status\" thr:count=\"1\"/>"}},
      {"/opds/books?genre=Fantasy&status=Ongoing", {"f1"}, {"opds:activeFacet=\"true\""}},
      {"/opds/books?status=Completed", {"f2"}, {}},
      {"/opds/books?genre=Horror", {}, {}},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    // A genre that no book has gives an empty feed, not an error.
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(entrySlugs(r.body), c.slugs) << c.target;
    for (const auto& f : c.facets) EXPECT_THAT(r.body, HasSubstr(f)) << c.target;
  }
}

TEST_F(ExportTest, PopularFollowsTheStoredRanking) {
  for (const char* slug : {"a", "b", "c"}) ASSERT_TRUE(w_->WriteMetadata(meta(slug, slug)));
  // Ranks are stored out of order, and one ranked slug has no book. Sorting gives c (1), not-held
  // (2), a (3), b (4), and dropping the slug that is not in the library leaves c, a, b.
  std::vector<writer::RankingItem> items(4);
  items[0].Rank = 3, items[0].Slug = "a";
  items[1].Rank = 1, items[1].Slug = "c";
  items[2].Rank = 2, items[2].Slug = "not-held";
  items[3].Rank = 4, items[3].Slug = "b";
  ASSERT_TRUE(w_->WriteRanking(items));
  EXPECT_THAT(entrySlugs(get("/opds/popular").body), ElementsAre("c", "a", "b"));
}

TEST_F(ExportTest, SearchFoldsCaseAndDiacriticsAndTakesWordsInAnyOrder) {
  // The literal is split before the final e because a hex escape takes as many hex digits as
  // follow, and would swallow that letter.
  auto m = meta("cafe", "Caf\xC3\xA9 \xC3\x89t\xC3\xA9 of Stra\xC3\x9F" "e");
  // Οδυσσέας, Ёжик, йогурт
  m.Author = "Jane Quill \xCE\x9F\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xAD\xCE\xB1\xCF\x82 "
             "\xD0\x81\xD0\xB6\xD0\xB8\xD0\xBA \xD0\xB9\xD0\xBE\xD0\xB3\xD1\x83\xD1\x80\xD1\x82";
  ASSERT_TRUE(w_->WriteMetadata(m));
  // A second book lets "jane winter" fail for the right reason: each word occurs in the library,
  // but not in the same book.
  ASSERT_TRUE(w_->WriteMetadata(meta("other", "Winter Tale")));
  // Queries may hold raw UTF-8 bytes, plain spaces or %20. The letter ß must match "ss", and
  // accents must match whether left out, composed or written as separate marks. A query of spaces
  // alone finds nothing.
  struct Case {
    std::string q;
    bool found;
  } cases[] = {
      {"cafe", true},
      {"CAF\xC3\x89", true},
      {"ete", true},
      {"e\xCC\x81te\xCC\x81", true},  // decomposed accents
      {"strasse", true},
      {"quill jane", true},       // author words in any order
      {"quill%20cafe", true},     // title and author words together
      {"jane%20winter", false},   // every word must be there
      {"caffe", false},
      {"%20%20", false},
      // Greek and Cyrillic: case, accents and their decomposed forms.
      {"\xCE\x9F\xCE\x94\xCE\xA5\xCE\xA3\xCE\xA3\xCE\x95\xCE\x91", true},  // ΟΔΥΣΣΕΑ
      {"\xCE\xBF\xCE\xB4\xCF\x85\xCF\x83\xCF\x83\xCE\xAD\xCE\xB1", true},  // οδυσσέα
      {"\xD0\x81\xD0\x96", true},                                         // ЁЖ
      {"\xD0\xB5\xD0\xB6", true},                                         // еж
      {"\xD0\x99\xD0\x9E\xD0\x93", true},                               // ЙОГ
      {"\xD0\xB8\xCC\x86\xD0\xBE\xD0\xB3", true},                     // й decomposed
      {"\xD0\xB6\xD0\xB0\xD0\xBA", false},                              // жак
  };
  for (const auto& c : cases) {
    std::string target = "/opds/search?q=" + c.q;
    // A raw space would end the target in the request line, so it is sent as "+", which the server
    // has to read as a space in a query. Queries already written with %20 go out unchanged, and
    // between them the cases try both spellings.
    for (auto& ch : target) {
      if (ch == ' ') ch = '+';
    }
    auto slugs = entrySlugs(get(target).body);
    EXPECT_EQ(slugs, c.found ? std::vector<std::string>{"cafe"} : std::vector<std::string>{})
        << c.q;
  }
}

// A feed page is made from the library's listing alone: no chapter file is
// opened for it, even by the first request after the server starts.
TEST_F(ExportTest, FeedPagesOpenNoChapterFile) {
  for (const char* slug : {"a", "b", "c"}) addBook(meta(slug, std::string("Book ") + slug), 3);
  // Only b gets a cover, whose leading bytes mark it as a PNG. The feed must then give its type as
  // image/png and offer no cover for a.
  ASSERT_TRUE(writer::WriteCover(*w_, "b", std::string("\x89PNG\r\n\x1A\n", 8) + "png"));
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watches are added after the books are written, so the writer's own opens are not counted.
  // Watching a directory also reports opens of the files in it.
  for (const char* slug : {"a", "b", "c"}) {
    std::string block = h_.root() + "/" + slug + "/vol-0/1-50";
    ASSERT_GE(inotify_add_watch(fd, block.c_str(), IN_OPEN), 0) << block;
  }
  // The first request comes before anything can have been kept, so it must do without chapter
  // files too. The others take different routes through the listing.
  for (const char* target : {"/opds/books", "/opds/recent", "/opds/popular", "/opds/search?q=book",
                             "/opds", "/opds/books?status=Ongoing", "/opds/recent"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    if (std::string_view(target) == "/opds/books") {
      EXPECT_THAT(r.body, HasSubstr("http://127.0.0.1/books/a/epub/3\""));
      EXPECT_THAT(r.body, HasSubstr("http://127.0.0.1/books/b/cover\" type=\"image/png\""));
      EXPECT_THAT(r.body, Not(HasSubstr("http://127.0.0.1/books/a/cover")));
    }
  }
  std::vector<std::string> opened;
  // Events are read in place through a pointer cast, so the buffer needs the alignment of the
  // event type.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // The name is present only when len is above 0; an event for the watched directory itself
      // has none and is ignored, as listing a directory is allowed.
      if (e->len > 0 && std::string_view(e->name).starts_with("chapter-")) opened.push_back(e->name);
      // Events vary in size: len counts the name with its padding, so this step lands on the next
      // event.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  // Comparing the list, not its size, makes a failure print the names of the opened files.
  EXPECT_THAT(opened, ElementsAre());
}

// A feed is kept rendered between requests; every change it shows makes the
// next request see it.
TEST_F(ExportTest, KeptFeedsFollowEveryChangeTheyShow) {
  addBook(meta("a", "Alpha"), 1);
  addBook(meta("b", "Beta"), 1);
  // Sets one chapter file's times without touching its content, so the order in the recent feed
  // can change through the time alone.
  auto set_time = [&](const std::string& slug, int n, time_t t) {
    std::string path = Format("%s/%s/vol-0/1-50/chapter-%d.md", h_.root(), slug, n);
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  };
  set_time("a", 1, 1'700'000'000);
  set_time("b", 1, 1'700'000'100);
  // One change, the feed that must show it and the check on its body. The steps share one library
  // and run in order, so each starts from what the earlier ones left.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string feed;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Step> steps = {
      {"at first", [] {}, "/opds/recent",
       [](const std::string& body) { EXPECT_EQ(entrySlugs(body), (std::vector<std::string>{"b", "a"})); }},
      {"a title changes", [&] { ASSERT_TRUE(w_->WriteMetadata(meta("a", "Alpha Renamed"))); },
       "/opds/books", [](const std::string& body) { EXPECT_THAT(body, HasSubstr("Alpha Renamed")); }},
      {"a cover arrives",
       [&] { ASSERT_TRUE(writer::WriteCover(*w_, "a", "GIF89a...")); }, "/opds/books",
       [](const std::string& body) {
         EXPECT_THAT(body, HasSubstr("http://127.0.0.1/books/a/cover\" type=\"image/gif\""));
       }},
      {"a chapter file's time moves", [&] { set_time("a", 1, 1'700'000'200); }, "/opds/recent",
       [](const std::string& body) {
         // File times are now 200 for a and 100 for b, past 1'700'000'000, which reverses the
         // first step's order.
         EXPECT_EQ(entrySlugs(body), (std::vector<std::string>{"a", "b"}));
         EXPECT_THAT(body, HasSubstr("<updated>2023-11-14T22:16:40Z</updated>"));
       }},
      {"a check brings chapters to b",
       [&] {
         writer::UpdateHistory hist;
         // This time is later than a's file time of 1'700'000'200, so b must move to the front
         // although none of its files changed. The history therefore counts in the order as well.
         hist.Updated["b"] = 1'700'000'300;
         ASSERT_TRUE(writer::WriteUpdateHistory(h_.root(), hist));
       },
       "/opds/recent",
       [](const std::string& body) { EXPECT_EQ(entrySlugs(body), (std::vector<std::string>{"b", "a"})); }},
      {"a chapter arrives",
       [&] {
         scraper::Chapter c;
         c.Ref.Number = 2;
         c.Ref.Title = "Chapter 2";
         c.Text = "More.";
         ASSERT_TRUE(w_->WriteChapter("a", c));
       },
       "/opds/books",
       [](const std::string& body) { EXPECT_THAT(body, HasSubstr("http://127.0.0.1/books/a/epub/2\"")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Reply first = get(step.feed);
    // Asked for with no change in between, so body and tag must both be identical to the first
    // reply.
    Reply again = get(step.feed);  // from what the first kept
    ASSERT_EQ(first.status, 200);
    step.check(first.body);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("ETag"), first.header("ETag"));
  }
}

// Kept feeds are kept per origin: each client gets addresses it can reach.
TEST(ProxiedExportTest, KeptFeedsKeepTheOriginOfEachRequest) {
  ServerHarness h;
  Options opts;
  // Without this setting X-Forwarded-Host is ignored and both clients would get the same origin.
  opts.trust_proxy = true;
  h.Start(opts);
  auto w = writer::New(h.root());
  scraper::BookMeta m;
  m.Slug = "a";
  m.Title = "Alpha";
  ASSERT_TRUE(w->WriteMetadata(m));
  // The second round can be answered from what the first kept. Since the hosts alternate, a feed
  // kept without regard to its origin would show the other host's links and fail here.
  for (int round = 0; round < 2; ++round) {
    for (const char* host : {"one.example", "two.example"}) {
      Conn conn(h.port());
      ASSERT_TRUE(conn.SendRequest("GET", "/opds/books", "",
                                   std::string("X-Forwarded-Host: ") + host + "\r\n"));
      auto r = conn.Read(20s);
      ASSERT_TRUE(r);
      EXPECT_THAT(r->body, HasSubstr(std::string("href=\"http://") + host + "/books/a\""));
      EXPECT_THAT(r->body, Not(HasSubstr(std::string(host) == "one.example" ? "two.example"
                                                                           : "one.example")));
    }
  }
}

TEST(ProxiedExportTest, ForwardedOriginOnlyWhenTheProxyIsTrusted) {
  const std::string fwd = "X-Forwarded-Proto: https\r\nX-Forwarded-Host: books.example.org\r\n";
  // With trust off the headers change nothing. An unusable host or scheme is ignored, so the
  // origin stays that of the request, and from a comma-separated list the first name is taken. A
  // forwarded host without a scheme keeps http.
  struct Case {
    bool trust;
    std::string headers, origin;
  } cases[] = {
      {false, fwd, "http://127.0.0.1"},
      {true, fwd, "https://books.example.org"},
      {true, "", "http://127.0.0.1"},
      // Only a plain host name is taken; anything else leaves the Host.
      {true, "X-Forwarded-Host: a\"b<c\r\nX-Forwarded-Proto: javascript\r\n", "http://127.0.0.1"},
      {true, "X-Forwarded-Host: first.example, proxy.local\r\n", "http://first.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // Each case needs a server of its own, because the options are handed over when it starts.
    ServerHarness h;
    Options opts;
    opts.trust_proxy = c.trust;
    h.Start(opts);
    auto request = [&](const std::string& target) {
      Conn conn(h.port());
      EXPECT_TRUE(conn.SendRequest("GET", target, "", c.headers));
      auto r = conn.Read(20s);
      // A failed read gives an empty string, so the substring checks below fail instead of reading
      // a missing reply.
      return r ? r->body : "";
    };
    EXPECT_THAT(request("/opds"), HasSubstr("<link rel=\"self\" href=\"" + c.origin + "/opds\""));
    EXPECT_THAT(request("/opds/search.xml"),
                HasSubstr("template=\"" + c.origin + "/opds/search?q={searchTerms}\""));
  }
}

}  // namespace
}  // namespace quillery::server
