/*
 * Runs the scraper against pages held in memory and checks what it returns, what it asks of the
 * browser client and what it logs. MapClient answers by exact address, Lines collects the log
 * records and MemCache keeps ranking pages; make() joins them into a scraper with millisecond
 * retry pauses. Small builders such as listPage and rankingPage write the HTML. Catalogue and
 * ranking crawls run on a thread of their own and deliver through a stream, so their tests drain
 * the items until that queue closes and only then look at errors, request counts and log lines.
 */
#include "novelfire/scraper.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "testutil/thread_failure.h"

namespace quillery::novelfire {
namespace {

using namespace std::chrono_literals;
using browser::ContentRequest;
using scraper::BookMeta;
using scraper::CatalogueEntry;
using scraper::ChapterRef;

constexpr const char* kBase = "https://site.test";

// Answers from a map of address to page; records every request. An address
// listed in `failures` fails that many times first.
class MapClient : public browser::BrowserClient {
 public:
  // Looked up by the whole address, query string included, so a scraper that builds an address
  // slightly differently gets a 404 and the test fails.
  std::map<std::string, std::string> pages;
  // Counted down in place: with 2 here the first two requests fail and the third is answered from
  // `pages`.
  std::map<std::string, int> failures;
  // Filled before the outcome is decided, so refused and cancelled calls count as requests too.
  std::vector<ContentRequest> requests;
  std::mutex mu;

  Status CDPSession(const Context&, std::string_view, const browser::CDPSessionFunc&) override {
    return Fail("unsupported");
  }
  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    // Crawls call this from their own thread, so the lock covers the request log and the failure
    // counts together.
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(req);
    // Checked after recording but before the planned failures, so a cancelled call is counted yet
    // uses up none of them.
    if (auto e = ctx.Err()) return Fail(Errorf("http: do request: %w", *e));
    if (auto f = failures.find(req.URL); f != failures.end() && f->second > 0) {
      f->second--;
      return Fail("http: unexpected status 503: busy");
    }
    auto it = pages.find(req.URL);
    if (it == pages.end()) return Fail("http: unexpected status 404: ");
    return it->second;
  }
  // Refuses, as CDPSession does, so a scrape that took this route would end in an error and not in
  // page content.
  Result<browser::ScrapeResponse> ScrapePage(const Context&, const browser::ScrapeRequest&) override {
    return Fail("unsupported");
  }
  browser::Strategy Strategy() const override { return "direct"; }

  // Copies the addresses in request order under the lock, so the result stays stable even if more
  // requests arrive.
  std::vector<std::string> URLs() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (auto& r : requests) out.push_back(r.URL);
    return out;
  }
};

// Keeps log records in memory for searching. The logger's callback holds a plain pointer to this
// object, so a Lines must outlive the scraper that logs to it; the tests declare it first, which
// makes it the last of the two to be destroyed.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger() {
    // Debug level lets the lowest records through as well; several tests look for records that are
    // logged only at that level.
    return std::make_shared<Logger>(kLevelDebug, [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  // Plain substring search over whole records. A needle that spans several fields therefore also
  // fixes their order and spacing, and one ending in "page=2" would match "page=20" too.
  std::vector<std::string> With(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

// A ranking page cache backed by a map. It has no lock, so a test may look at it only once the
// crawl's stream has closed. `writes` keeps the order of the stored pages, which `pages` alone
// can't show.
class MemCache : public scraper::RankingPageCacher {
 public:
  std::map<int64_t, std::string> pages;
  std::vector<int64_t> writes;
  Result<std::string> ReadRankingPageCache(int64_t page) override {
    auto it = pages.find(page);
    // A page that isn't there reads as an empty string and not as an error, so absent and empty
    // pages look the same to the scraper.
    return it == pages.end() ? std::string() : it->second;
  }
  Status WriteRankingPageCache(int64_t page, const std::string& html) override {
    pages[page] = html;
    writes.push_back(page);
    return {};
  }
};

// Builds a scraper on the test site with pauses that start at 5ms; the remaining options keep
// their defaults, such as the 9 attempts seen in the retry test. Without a urlClient, chapter
// lists are fetched through `c` as well.
std::shared_ptr<Scraper> make(std::shared_ptr<MapClient> c, std::shared_ptr<Logger> log,
                              std::shared_ptr<MapClient> urlClient = nullptr,
                              std::shared_ptr<scraper::RankingPageCacher> cache = nullptr) {
  Options o;
  o.BaseURL = kBase;
  o.BaseDelay = 5ms;
  return New(c, log, urlClient, cache, o);
}

// What the server shows of the site and accepts as its addresses comes from
// here: the default site, or the mirror or stand-in the options name.
TEST(SiteTest, AddressAndRankingPageFollowTheBaseURL) {
  struct Case {
    std::optional<std::string> base;  // none: the default options
    const char* site;
    const char* ranking;
  } cases[] = {
      {std::nullopt, "https://novelfire.net",
       "https://novelfire.net/genre-all/sort-popular/status-all/all-novel?page=1"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123",
       "http://127.0.0.1:8123/genre-all/sort-popular/status-all/all-novel?page=1"},
  };
  for (const auto& c : cases) {
    Options o;
    // Assigned only when the case names a base, so the first case really exercises the default in
    // Options.
    if (c.base) o.BaseURL = *c.base;
    auto s = New(std::make_shared<MapClient>(), Logger::Discard(), nullptr, nullptr, o);
    EXPECT_EQ(s->SiteURL(), c.site);
    EXPECT_EQ(s->RankingPageURL(), c.ranking);
  }
}

// Compares the full encoded JSON of one request of each kind: metadata, chapter text and chapter
// list. Since the text is compared, a setting that is added, dropped or moved makes the test fail.
TEST(RequestTest, CommonSettingsAndBodies) {
  auto client = std::make_shared<MapClient>();
  client->pages["https://site.test/book/b"] = "<h1 class=novel-title>T</h1>";
  client->pages["https://site.test/book/b/chapter-1"] = "<div id=content>x</div>";
  // A list without items ends the walk at once, which keeps the total at three requests.
  client->pages["https://site.test/book/b/chapters?page=1"] = "<ul class=chapter-list></ul>";
  Lines lines;
  auto s = make(client, lines.logger());
  ASSERT_TRUE(s->ScrapeMetadata(Context::Background(), "https://site.test/book/b"));
  ASSERT_TRUE(s->ScrapeChapterText(Context::Background(),
                                   ChapterRef{1, "t", "https://site.test/book/b/chapter-1", 0}));
  // The second member of the pair is the error. The two trailing slashes must not show up in the
  // third request's address.
  EXPECT_FALSE(s->ScrapeChapterList(Context::Background(), "https://site.test/book/b//").second);
  // The part that all three requests share. What differs stands around it: the selector and its
  // timeout, the extra 2000 ms wait of the list and the bestAttempt flag of the chapter text.
  const std::string common =
      R"("rejectResourceTypes":["cspviolationreport","eventsource","fedcm","font","image","manifest","media","other","ping","signedexchange","stylesheet","texttrack","websocket"],"gotoOptions":{"timeout":60000})";
  ASSERT_EQ(client->requests.size(), 3u);
  EXPECT_EQ(EncodeJSON(browser::ToJSON(client->requests[0])),
            R"({"url":"https://site.test/book/b","waitForSelector":{"selector":".novel-title","timeout":5000},)" + common + "}");
  EXPECT_EQ(EncodeJSON(browser::ToJSON(client->requests[1])),
            R"({"url":"https://site.test/book/b/chapter-1","waitForSelector":{"selector":"#content","timeout":5000},)" + common + R"(,"bestAttempt":true})");
  EXPECT_EQ(EncodeJSON(browser::ToJSON(client->requests[2])),
            R"({"url":"https://site.test/book/b/chapters?page=1","waitForSelector":{"selector":".chapter-list","timeout":15000},"waitForTimeout":2000,)" + common + "}");
  EXPECT_EQ(lines.With("level=DEBUG msg=\"metadata fetch starting\" payload_url=https://site.test/book/b "
                       "payload_wait_selector=.novel-title payload_wait_selector_timeout_ms=5000").size(),
            1u);
}

TEST(MetadataTest, FieldsAndMissingOnes) {
  auto client = std::make_shared<MapClient>();
  // The page holds several traps: non-breaking spaces after the title and author, an author class
  // on both the outer div and the inner span, a blank genre and a chapter count with a comma. The
  // "Author:" label must not end up in the name, and the blank genre must be dropped.
  client->pages["https://site.test/book/full"] = R"(<html><body>
    <figure class="cover"><img src="/covers/full.jpg"></figure>
    <h1 class="novel-title">The Full Book&nbsp;</h1>
    <div class="author"><span>Author:</span> <span class="author">Ann Writer&nbsp;</span></div>
    <span class="chapter-count">1,234 Chapters</span><span class="status">Ongoing</span>
    <div class="categories genres"><h4>Genres</h4><ul><li><a>Fantasy</a></li><li><a> </a></li><li><a>Action</a></li></ul></div>
    <div class="summary"><p>Line one.</p>
<p>Line two.</p></div></body></html>)";
  client->pages["https://site.test/book/bare"] = "<html><body><p>nothing</p></body></html>";
  Lines lines;
  auto s = make(client, lines.logger());
  auto m = s->ScrapeMetadata(Context::Background(), "https://site.test/book/full");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Slug, "full");
  EXPECT_EQ(m->Title, "The Full Book");
  EXPECT_EQ(m->Author, "Ann Writer");
  EXPECT_EQ(m->Cover, "/covers/full.jpg");  // relative stays relative
  EXPECT_EQ(m->Status, "Ongoing");
  EXPECT_EQ(m->Genres, (std::vector<std::string>{"Fantasy", "Action"}));
  EXPECT_EQ(m->Summary, "Line one.\nLine two.");
  EXPECT_EQ(m->TotalChapters, 1234);
  EXPECT_EQ(m->SourceURL, "https://site.test/book/full");
  EXPECT_EQ(m->Ranking, 0);
  EXPECT_EQ(lines.With("msg=\"metadata parsed\" url=https://site.test/book/full slug=full "
                       "title=\"The Full Book\" author=\"Ann Writer\" status=Ongoing "
                       "genres=\"[Fantasy Action]\" total_chapters=1234").size(),
            1u);

  auto bare = s->ScrapeMetadata(Context::Background(), "https://site.test/book/bare");
  ASSERT_TRUE(bare);
  // A page with none of the expected elements is still a success. Only the slug and the source
  // address are filled, as both come from the requested address and not from the page.
  EXPECT_EQ(*bare, (BookMeta{"bare", "", "", "", "", {}, "", 0, "https://site.test/book/bare", 0,
                             ""}));

  // A failed fetch, unlike a page with missing fields, is an error, and its message names the
  // address.
  auto missing = s->ScrapeMetadata(Context::Background(), "https://site.test/book/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "metadata fetch https://site.test/book/none: http: unexpected status 404: ");
}

// Builds a chapter list from pairs of href and text. An href of "-" leaves the attribute out
// altogether, while "" writes an empty one, so both kinds of unusable link can be tested.
std::string listPage(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string html = "<html><body><ul class=\"chapter-list\">";
  for (auto& [href, text] : items) {
    html += href == "-" ? "<li><a>" + text + "</a></li>" : "<li><a href=\"" + href + "\">" + text + "</a></li>";
  }
  return html + "</ul></body></html>";
}

TEST(ChapterListTest, WalksPagesUntilEmptyAndFallsBackToPosition) {
  auto page_client = std::make_shared<MapClient>();
  auto list_client = std::make_shared<MapClient>();
  const std::string list = "https://site.test/book/b/chapters?page=";
  list_client->pages[list + "1"] =
      listPage({{"/book/b/chapter-1", " 1 Chapter 1: Dawn 2 years ago "},
                {"https://site.test/book/b/chapter-2", "2 Chapter 2"}});
  // Neither item yields a chapter, but the page does have items, so the walk must go on to page 3.
  // Only page 4, with no items, ends it.
  list_client->pages[list + "2"] = listPage({{"-", "no href"}, {"", "empty href"}});
  list_client->pages[list + "3"] =
      listPage({{"/book/b/epilogue", "Epilogue"}, {"/book/b/chapter-12-part-2", "12b"}});
  list_client->pages[list + "4"] = "<html><body><ul class=\"chapter-list\"></ul></body></html>";
  Lines lines;
  auto s = make(page_client, lines.logger(), list_client);
  auto [refs, err] = s->ScrapeChapterList(Context::Background(), "https://site.test/book/b///");
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0], (ChapterRef{1, "1 Chapter 1: Dawn 2 years ago", "https://site.test/book/b/chapter-1", 0}));
  EXPECT_EQ(refs[1].Number, 2);
  // "epilogue" has no digits, so the number is the position: two chapters were collected before
  // it, which makes it 3. The two unusable links of page 2 don't count.
  EXPECT_EQ(refs[2], (ChapterRef{3, "Epilogue", "https://site.test/book/b/epilogue", 0}));
  // "chapter-12-part-2" gives its first run of digits, 12, although it is the fourth chapter
  // collected.
  EXPECT_EQ(refs[3].Number, 12);
  EXPECT_EQ(lines.With("level=WARN msg=\"chapter number not parseable from URL, falling back to position\" "
                       "url=https://site.test/book/b/epilogue position=3").size(),
            1u);
  EXPECT_TRUE(page_client->requests.empty());  // chapter lists use the chapter-list client only
  EXPECT_EQ(list_client->URLs().size(), 4u);
  EXPECT_EQ(lines.With("msg=\"no chapters on page, stopping pagination\" page=4").size(), 1u);
}

// Only page 1 exists, so page 2 answers 404. The pair then carries both the error and the one
// chapter already read, which lets a caller keep partial results.
TEST(ChapterListTest, ErrorKeepsWhatWasCollected) {
  auto client = std::make_shared<MapClient>();
  client->pages["https://site.test/book/b/chapters?page=1"] =
      listPage({{"/book/b/chapter-1", "1"}});
  Lines lines;
  auto s = make(client, lines.logger());
  auto [refs, err] = s->ScrapeChapterList(Context::Background(), "https://site.test/book/b");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "chapter list page 2: http: unexpected status 404: ");
  EXPECT_EQ(refs.size(), 1u);

  // Cancelled before the call, so the walk has to stop without collecting anything.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [none, cerr] = s->ScrapeChapterList(ctx, "https://site.test/book/b");
  ASSERT_TRUE(cerr);
  EXPECT_EQ(cerr->message(), "context canceled");  // the context's own error, unwrapped
}

TEST(ChapterListTest, SiteRepeatingItsLastPageEndsTheWalk) {
  // Every page number past the end answers with the last page.
  auto client = std::make_shared<MapClient>();
  const std::string list = "https://site.test/book/b/chapters?page=";
  client->pages[list + "1"] = listPage({{"/book/b/chapter-1", "1"}, {"/book/b/chapter-2", "2"}});
  for (int p = 2; p <= 50; ++p)
    client->pages[list + std::to_string(p)] = listPage({{"/book/b/chapter-3", "3"}});
  Lines lines;
  auto s = make(client, lines.logger());
  auto [refs, err] = s->ScrapeChapterList(Context::Background(), "https://site.test/book/b");
  ASSERT_FALSE(err);
  // Page 2 adds chapter 3 to the two of page 1. Page 3 brings nothing new, so the walk ends there
  // after three fetches, and the repeated chapter isn't added again.
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(client->URLs().size(), 3u);
}

TEST(ChapterTextTest, RetriesWithDoublingPause) {
  auto client = std::make_shared<MapClient>();
  const std::string url = "https://site.test/book/b/chapter-4";
  client->pages[url] = R"(<div class="x"><div id="content"><p>One <b>two</b></p><script>ad()</script><p>Three</p></div></div>)";
  // Two failures and then the page: the third of nine attempts succeeds.
  client->failures[url] = 2;
  Lines lines;
  auto s = make(client, lines.logger());
  ChapterRef ref{4, "Chapter 4", url, 2};
  auto start = Clock::now();
  auto ch = s->ScrapeChapterText(Context::Background(), ref);
  ASSERT_TRUE(ch) << ch.error().message();
  // Only a lower bound is checked, since a busy machine can stretch the pauses but can't shorten
  // them.
  EXPECT_GE(Clock::now() - start, 15ms);  // 5ms + 10ms of pauses
  EXPECT_EQ(ch->Ref, ref);
  // Bold text becomes Markdown, paragraphs are parted by a blank line and the script's content is
  // left out.
  EXPECT_EQ(ch->Text, "One **two**\n\nThree");
  auto warns = lines.With("level=WARN msg=\"chapter fetch failed, retrying\"");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("url=" + url + " attempt=1 max_attempts=9 retry_in=5ms err=\"http: unexpected status 503: busy\""), std::string::npos) << warns[0];
  EXPECT_NE(warns[1].find("attempt=2 max_attempts=9 retry_in=10ms"), std::string::npos) << warns[1];
}

TEST(ChapterTextTest, AllAttemptsFailAndCancelDuringPause) {
  auto client = std::make_shared<MapClient>();
  const std::string url = "https://site.test/book/b/chapter-5";
  // More failures than either scraper below can use up, so this address never gets past the 503.
  client->failures[url] = 100;
  Lines lines;
  Options o;
  o.BaseURL = kBase;
  o.MaxAttempts = 4;
  o.BaseDelay = 1ms;
  auto s = New(client, lines.logger(), nullptr, nullptr, o);
  auto ch = s->ScrapeChapterText(Context::Background(), ChapterRef{5, "", url, 0});
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "chapter 5 fetch: http: unexpected status 503: busy");
  // Four attempts have three pauses between them. The last failure is returned as the error and
  // not logged as a retry.
  EXPECT_EQ(lines.With("chapter fetch failed, retrying").size(), 3u);
  EXPECT_EQ(client->requests.size(), 4u);

  // A long pause cut short by the context.
  o.MaxAttempts = 9;
  // With an hour between attempts, the call can return soon only if cancelling wakes the pause
  // itself.
  o.BaseDelay = 1h;
  auto slow = New(client, lines.logger(), nullptr, nullptr, o);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from a second thread, because ScrapeChapterText blocks this one. The 30ms give the
  // first attempt time to fail and the pause time to begin.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto r = slow->ScrapeChapterText(ctx, ChapterRef{5, "", url, 0});
  t.join();
  ASSERT_FALSE(r);
  // The cancellation replaces the 503 that started the pause, and IsCanceled still recognises it
  // beneath the added prefix.
  EXPECT_EQ(r.error().message(), "chapter 5 fetch: context canceled");
  EXPECT_TRUE(r.error().IsCanceled());
}

// The first page uses "content" only as a class, on both the body and a div, and must be refused
// for lack of the id. The second is empty and fails as well.
TEST(ChapterTextTest, OnlyTheContentIdCounts) {
  auto client = std::make_shared<MapClient>();
  client->pages["https://site.test/c1"] = "<body class=\"content\"><div class=\"content\">text</div></body>";
  client->pages["https://site.test/c2"] = "";
  Lines lines;
  auto s = make(client, lines.logger());
  auto r1 = s->ScrapeChapterText(Context::Background(), ChapterRef{1, "", "https://site.test/c1", 0});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "chapter 1: #content container not found in https://site.test/c1");
  auto r2 = s->ScrapeChapterText(Context::Background(), ChapterRef{2, "", "https://site.test/c2", 0});
  ASSERT_FALSE(r2);
  EXPECT_EQ(lines.With("chapter text fetch partial content").size(), 1u);  // only the non-empty page
}

// Builds catalogue cards from pairs of href and title; "-" leaves the href out. An empty `next`
// writes no next link, which marks the last page.
std::string cataloguePage(const std::vector<std::pair<std::string, std::string>>& cards,
                          const std::string& next) {
  std::string html = "<html><body>";
  for (auto& [href, title] : cards) {
    html += "<div class=\"novel-item\"><h3 class=\"novel-title\"><a" +
            (href == "-" ? std::string() : " href=\"" + href + "\"") + ">" + title + "</a></h3></div>";
  }
  if (!next.empty()) html += "<a class=\"next\" href=\"" + next + "\">Next</a>";
  return html + "</body></html>";
}

TEST(CatalogueTest, PagesThenErrorThenClosed) {
  auto client = std::make_shared<MapClient>();
  const std::string first = "https://site.test/genre-all/sort-new/status-all/all-novel";
  client->pages[first] =
      cataloguePage({{"/book/a", "A"}, {"-", "No link"}, {"book/b", " "}}, "all-novel?page=2");
  client->pages["https://site.test/all-novel?page=2"] =
      cataloguePage({{"https://x.test/book/c", "C"}}, "/p3");
  Lines lines;
  auto s = make(client, lines.logger());
  auto stream = s->ScrapeCatalogue(Context::Background());
  std::vector<CatalogueEntry> got;
  while (auto e = stream.items->Receive()) got.push_back(*e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (CatalogueEntry{"A", "https://site.test/book/a"}));
  EXPECT_EQ(got[1], (CatalogueEntry{"C", "https://x.test/book/c"}));
  // TryReceive doesn't wait, so this holds only if the crawl queues its error before it closes the
  // items.
  auto err = stream.errors->TryReceive();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "catalogue page 3: http: unexpected status 404: ");
  // The errors queue must close after its one error; otherwise a reader waiting for more would
  // hang.
  EXPECT_EQ(stream.errors->Receive(), std::nullopt);  // closed
}

TEST(CatalogueTest, CancelWhileEntryQueueIsFull) {
  auto client = std::make_shared<MapClient>();
  std::vector<std::pair<std::string, std::string>> cards;
  // 100 cards are more than the 64 entries the queue holds, so the crawl has to block with 36
  // still to deliver.
  for (int i = 0; i < 100; ++i) cards.push_back({"/book/" + std::to_string(i), "T"});
  client->pages["https://site.test/genre-all/sort-new/status-all/all-novel"] =
      cataloguePage(cards, "");
  Lines lines;
  auto s = make(client, lines.logger());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing is received until the queue is full. Cancelling then has to release the blocked
  // sender, or the drain below would never see the queue close.
  auto stream = s->ScrapeCatalogue(ctx);
  while (stream.items->Size() < 64) std::this_thread::sleep_for(1ms);
  cancel();
  int n = 0;
  while (stream.items->Receive()) ++n;
  // Entries queued before the cancel are still delivered, and nothing is added after it.
  EXPECT_EQ(n, 64);
  EXPECT_EQ(stream.errors->Receive(), std::nullopt);  // closed without an error
}

TEST(CatalogueTest, NextLinkBackToAVisitedPageEndsTheWalk) {
  const std::string first = "https://site.test/genre-all/sort-new/status-all/all-novel";
  struct Case {
    std::string name;
    std::map<std::string, std::string> pages;
    // Each page has one card, so both counts equal the number of distinct pages.
    size_t fetches, entries;
    std::string stop;  // the debug record's page and url
  } cases[] = {
      {"a page linking to itself",
       {{first, cataloguePage({{"/book/a", "A"}}, "/p2")},
        {"https://site.test/p2", cataloguePage({{"/book/b", "B"}}, "p2")}},
       2,
       2,
       "page=2 url=https://site.test/p2"},
      {"two pages linking to each other",
       {{first, cataloguePage({{"/book/a", "A"}}, "/p2")},
        {"https://site.test/p2", cataloguePage({{"/book/b", "B"}}, "/p3")},
        {"https://site.test/p3", cataloguePage({{"/book/c", "C"}}, "/p2")}},
       3,
       3,
       "page=3 url=https://site.test/p2"},
      {"a link back to the first page",
       {{first, cataloguePage({{"/book/a", "A"}}, first)}},
       1,
       1,
       "page=1 url=" + first},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<MapClient>();
    client->pages = c.pages;
    Lines lines;
    auto s = make(client, lines.logger());
    auto stream = s->ScrapeCatalogue(Context::Background());
    size_t n = 0;
    while (stream.items->Receive()) ++n;
    // Stopping at a visited page is a normal end of the walk, so no error may be queued.
    EXPECT_EQ(stream.errors->Receive(), std::nullopt) << c.name;
    EXPECT_EQ(n, c.entries) << c.name;
    EXPECT_EQ(client->URLs().size(), c.fetches) << c.name;
    EXPECT_EQ(lines
                  .With("level=DEBUG msg=\"catalogue next page already visited, stopping "
                        "pagination\" " +
                        c.stop)
                  .size(),
              1u)
        << c.name;
  }
}

TEST(CatalogueTest, NoThreadForTheCrawlIsAnErrorOnTheStream) {
  auto client = std::make_shared<MapClient>();
  auto s = make(client, Logger::Discard());
  // Declared outside the block so that the stream can be read after `fail` is gone and threads can
  // be created again.
  scraper::Stream<CatalogueEntry> stream;
  {
    testutil::FailThreadCreation fail;
    stream = s->ScrapeCatalogue(Context::Background());
    EXPECT_EQ(fail.refused(), 1);
  }
  // The items must be closed even though no crawl ever ran; an open queue would leave this Receive
  // waiting for good.
  EXPECT_EQ(stream.items->Receive(), std::nullopt);
  auto err = stream.errors->Receive();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("catalogue: start crawl: ")) << err->message();
  EXPECT_EQ(stream.errors->Receive(), std::nullopt);

  // Ranking crawls start a thread too, so they must report a refused one the same way, under their
  // own prefix.
  scraper::Stream<BookMeta> ranking;
  {
    testutil::FailThreadCreation fail;
    ranking = s->ScrapeRanking(Context::Background(), 0);
  }
  EXPECT_EQ(ranking.items->Receive(), std::nullopt);
  auto rerr = ranking.errors->Receive();
  ASSERT_TRUE(rerr);
  EXPECT_TRUE(rerr->message().starts_with("ranking: start crawl: ")) << rerr->message();
}

// Writes `count` cards with slugs counting up from r<first>. Each image has a data: placeholder in
// src and the real cover in data-src, so the scraper must prefer the latter. `next` only adds the
// link, whose href is the same on any page: the walk counts pages itself and needs no more than
// the link's presence.
std::string rankingPage(int first, int count, bool next, const std::string& extra = "") {
  std::string html = "<html><body><ul>";
  for (int i = first; i < first + count; ++i) {
    std::string slug = "r" + std::to_string(i);
    html += "<li class=\"novel-item\"><a href=\"/book/" + slug + "\" title=\"" + slug +
            "\"><figure class=\"novel-cover\"><img src=\"data:image/gif;base64,x\" data-src=\"/c/" + slug +
            ".jpg\"></figure><h4 class=\"novel-title\">Title " + slug + "</h4></a></li>";
  }
  html += extra + "</ul>";
  if (next) html += "<a rel=\"next\" href=\"?page=2\">next</a>";
  return html + "</body></html>";
}

// Spelled out here and not taken from RankingPageURL, so the keys of the fake pages also check the
// address the scraper builds.
std::string rankingURL(int page) {
  return "https://site.test/genre-all/sort-popular/status-all/all-novel?page=" + std::to_string(page);
}

TEST(RankingTest, RanksAcrossPagesAndCovers) {
  auto client = std::make_shared<MapClient>();
  client->pages[rankingURL(1)] = rankingPage(1, 20, true);
  // After r21 come three special cards: one without a title, which is skipped; one whose title
  // comes from the link's attribute, trimmed, and whose only image is a data: address; and one
  // with an absolute cover. That makes 20 + 1 + 2 = 23 books.
  client->pages[rankingURL(2)] = rankingPage(
      21, 1, false,
      "<li class=\"novel-item\"><a href=\"/book/skip\"></a></li>"
      "<li class=\"novel-item\"><a href=\"/book/t\" title=\" From Attr \"><figure "
      "class=\"novel-cover\"><img src=\"data:x\"></figure></a></li>"
      "<li class=\"novel-item\"><a href=\"/book/abs\"><h4 class=\"novel-title\">Abs</h4><figure "
      "class=\"novel-cover\"><img src=\"https://cdn.test/abs.jpg\"></figure></a></li>");
  Lines lines;
  auto s = make(client, lines.logger());
  // A limit of 0 sets no bound on pages, so the missing next link on page 2 is what ends the walk.
  auto stream = s->ScrapeRanking(Context::Background(), 0);
  std::vector<BookMeta> got;
  while (auto m = stream.items->Receive()) got.push_back(*m);
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0], (BookMeta{"r1", "Title r1", "", "https://site.test/c/r1.jpg", "", {}, "", 0,
                              "https://site.test/book/r1", 1, ""}));
  EXPECT_EQ(got[20].Ranking, 21);
  EXPECT_EQ(got[21].Title, "From Attr");
  EXPECT_EQ(got[21].Cover, "");
  EXPECT_EQ(got[21].Ranking, 22);  // the skipped card took no rank
  EXPECT_EQ(got[22].Cover, "https://cdn.test/abs.jpg");
  EXPECT_EQ(lines.With("msg=\"no next-page link found, stopping pagination\" page=2").size(), 1u);
}

TEST(RankingTest, SiteRepeatingItsLastPageEndsTheWalk) {
  // Pages 3 to 50 all answer with page 2's cards and a next-page link.
  auto client = std::make_shared<MapClient>();
  client->pages[rankingURL(1)] = rankingPage(1, 20, true);
  for (int p = 2; p <= 50; ++p) client->pages[rankingURL(p)] = rankingPage(21, 5, true);
  Lines lines;
  auto s = make(client, lines.logger());
  auto stream = s->ScrapeRanking(Context::Background(), 0);
  std::vector<BookMeta> got;
  while (auto m = stream.items->Receive()) got.push_back(*m);
  EXPECT_EQ(stream.errors->Receive(), std::nullopt);
  // 20 books from page 1 and 5 from page 2. Page 3 has to be fetched before the repeat can be
  // seen, hence three requests, but none of its cards are delivered.
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.back().Ranking, 25);
  EXPECT_EQ(client->URLs().size(), 3u);
  EXPECT_EQ(lines
                .With("level=DEBUG msg=\"ranking page repeats earlier pages, stopping "
                      "pagination\" page=3")
                .size(),
            1u);
}

TEST(RankingTest, APageWithSomeNewBooksIsDeliveredWhole) {
  // Ranks that shift between two page loads: page 2 repeats one book of page
  // 1 and adds one; the walk goes on, and every card takes a rank as before.
  auto client = std::make_shared<MapClient>();
  client->pages[rankingURL(1)] = rankingPage(1, 2, true);
  client->pages[rankingURL(2)] = rankingPage(2, 2, false);
  // Page 1 holds r1 and r2, page 2 holds r2 and r3. The repeated r2 is delivered twice, with ranks
  // 2 and 3, which moves r3 to rank 4.
  auto s = make(client, Logger::Discard());
  auto stream = s->ScrapeRanking(Context::Background(), 0);
  std::vector<std::string> slugs;
  while (auto m = stream.items->Receive())
    slugs.push_back(m->Slug + "#" + std::to_string(m->Ranking));
  EXPECT_EQ(slugs, (std::vector<std::string>{"r1#1", "r2#2", "r2#3", "r3#4"}));
}

TEST(RankingTest, CoversResolveAgainstTheBase) {
  struct Case {
    std::string cover, want;
  } cases[] = {
      {"//cdn.example/a.jpg", "https://cdn.example/a.jpg"},
      {"img/a.jpg", "https://site.test/img/a.jpg"},
      {"../img/a.jpg", "https://site.test/img/a.jpg"},
      {"/covers/a.jpg", "https://site.test/covers/a.jpg"},
      // Root-relative and absolute covers are kept as they stand.
      {"/covers/../x y.jpg", "https://site.test/covers/../x y.jpg"},
      {"https://cdn.test/b.jpg", "https://cdn.test/b.jpg"},
      {"http://cdn.test/b.jpg", "http://cdn.test/b.jpg"},
      {"data:image/gif;base64,x", ""},
  };
  std::string extra;
  // One card per case in table order on a single page, so got[i] can be checked against cases[i].
  for (size_t i = 0; i < std::size(cases); ++i) {
    extra += "<li class=\"novel-item\"><a href=\"/book/c" + std::to_string(i) +
             "\"><h4 class=\"novel-title\">T</h4><figure class=\"novel-cover\"><img data-src=\"" +
             cases[i].cover + "\"></figure></a></li>";
  }
  auto client = std::make_shared<MapClient>();
  client->pages[rankingURL(1)] = rankingPage(1, 0, false, extra);
  auto s = make(client, Logger::Discard());
  auto stream = s->ScrapeRanking(Context::Background(), 0);
  std::vector<BookMeta> got;
  while (auto m = stream.items->Receive()) got.push_back(*m);
  // Must stop the test on a mismatch, since the loop below uses positions in `got` to index
  // `cases`.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Cover, cases[i].want) << cases[i].cover;
}

TEST(RankingTest, PageCacheAndLimit) {
  auto client = std::make_shared<MapClient>();
  // Slugs from the client start at p * 100 and those in the cache at 1 and 3, so a slug tells
  // where its page came from.
  for (int p = 1; p <= 5; ++p) client->pages[rankingURL(p)] = rankingPage(p * 100, 2, true);
  auto cache = std::make_shared<MemCache>();
  cache->pages[1] = rankingPage(1, 2, true);
  cache->pages[2] = rankingPage(3, 2, true);
  cache->pages[3] = "";  // an empty cache file counts as not cached
  Lines lines;
  auto s = make(client, lines.logger(), nullptr, cache);
  // Each page has a next link and the client could serve up to page 5, so only the limit of 3 ends
  // this walk.
  auto stream = s->ScrapeRanking(Context::Background(), 3);
  std::vector<BookMeta> got;
  while (auto m = stream.items->Receive()) got.push_back(*m);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Slug, "r1");
  // The first book of page 3, after two from each cached page; r300 shows that it was fetched.
  EXPECT_EQ(got[4].Slug, "r300");
  EXPECT_EQ(client->URLs(), std::vector<std::string>{rankingURL(3)});
  // Only the fetched page is written back; pages served from the cache aren't stored again.
  EXPECT_EQ(cache->writes, std::vector<int64_t>{3});
  EXPECT_EQ(lines.With("msg=\"serving ranking page from cache\"").size(), 2u);
}

}  // namespace
}  // namespace quillery::novelfire
