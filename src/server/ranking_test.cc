// The ranking pages through HTTP: display pages, facets, the browser's copy
// of the ranking, local books, the refresh job and its pill, the view; and
// when the ranking was cached, as the page says it (the other pure pieces
// are in ranking_pieces_test.cc).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "http/test_client.h"
#include "server/fake_crawl.h"
#include "server/test_server.h"
#include "server/ui_ranking.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Reply;
using testing::FakeCrawl;
using testing::ServerHarness;
using writer::RankingItem;

// Builds a time from local calendar fields, because the page shows the cache time in the local
// zone. The expected strings then hold in whatever zone the tests run.
std::chrono::system_clock::time_point localTime(int year, int mon, int day, int hour, int min) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // A nonzero second shows that the formatted text drops seconds and does not round up the minute.
  tm.tm_sec = 42;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// The day has no leading zero, while hour and minute have two digits each on a 24-hour clock: 9:03
// becomes 09:03 and midnight 00:00.
TEST(RankingPieces, CachedAt) {
  EXPECT_EQ(FormatCachedAt(localTime(2025, 3, 5, 14, 7)), "Mar 5, 2025 at 14:07");
  EXPECT_EQ(FormatCachedAt(localTime(2026, 12, 25, 9, 3)), "Dec 25, 2026 at 09:03");
  EXPECT_EQ(FormatCachedAt(localTime(2024, 1, 31, 0, 0)), "Jan 31, 2024 at 00:00");
}

// Runs a real server over a temporary library. Tests write the ranking through w_, a second writer
// on the same root, and read it back through HTTP; crawl_ stands in for the site's ranking crawl
// and decides what a refresh receives.
class RankingPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port matters: page texts show the bare host site.test, while links to the site and the
    // cover check use the full address.
    h_.novel()->SetSiteURL("http://site.test:8080");
    h_.Start();
    w_ = writer::New(h_.root());
    crawl_ = std::make_shared<FakeCrawl>();
    // The lambda holds its own reference to the crawl, so a refresh still running can call it
    // whatever becomes of the fixture's pointer.
    h_.novel()->SetRanking(
        [c = crawl_](const Context& ctx, int64_t pages) { return (*c)(ctx, pages); });
  }
  // A held crawl would keep its refresh job running, so it is released first and the job's end
  // awaited before the members are destroyed.
  void TearDown() override {
    crawl_->Release();
    EXPECT_TRUE(waitRefreshDone());
  }

  // Opens a new connection for each request. A missing answer fails the test but still returns an
  // empty Reply, so callers can go on to their own checks.
  Reply get(const std::string& target, const std::string& headers = "") {
    Conn c(h_.port());
    EXPECT_TRUE(c.SendRequest("GET", target, "", headers));
    auto r = c.Read(10s);
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }
  // The form is sent URL-encoded as given; callers write escapes such as %2B themselves.
  Reply post(const std::string& target, const std::string& form) {
    Conn c(h_.port());
    EXPECT_TRUE(
        c.SendRequest("POST", target, form, "Content-Type: application/x-www-form-urlencoded\r\n"));
    auto r = c.Read(10s);
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }

  // Polls the status route until it redirects; false after 10 s.
  bool waitRefreshDone() {
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      // The status route answers with HX-Redirect when no refresh is running, which also covers a
      // test that never started one.
      if (get("/ui/ranking/status").has("HX-Redirect")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Items of ranks 1 to n with just a slug and a title. Having no cover, genre or source address,
  // they add no facets or links that could blur a check.
  static std::vector<RankingItem> rankingItems(int n) {
    std::vector<RankingItem> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back({i, Format("book-%d", i), Format("Book %d", i), "", "", "", {}, ""});
    }
    return out;
  }
  // A book as the crawl delivers it. Summary and TotalChapters are filled in although a ranking
  // row has no place for them, so a test can see that they are dropped.
  static scraper::BookMeta meta(int64_t rank, const std::string& slug) {
    scraper::BookMeta m;
    m.Slug = slug;
    m.Title = "Title " + slug;
    m.Author = "Au " + slug;
    m.Cover = "https://c.test/" + slug + ".jpg";
    m.Status = "Ongoing";
    m.Genres = {"Action"};
    m.Summary = "dropped";
    m.TotalChapters = 12;
    m.SourceURL = "https://site.test/book/" + slug;
    m.Ranking = rank;
    return m;
  }

  // The ranks of the cards on a page, in order.
  static std::vector<int64_t> cardRanks(const std::string& body) {
    std::vector<int64_t> out;
    const std::string mark = "text-amber-400\">#";
    for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
      out.push_back(std::stoll(body.substr(at + mark.size())));
    }
    return out;
  }
  // Both ends are included, and from greater than to gives an empty list.
  static std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  // The raw bytes of the file, for comparing before and after; a file that cannot be opened reads
  // as "".
  std::string rankingFile() {
    std::ifstream in(h_.root() + "/ranking.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ServerHarness h_;
  std::shared_ptr<writer::Writer> w_;
  std::shared_ptr<FakeCrawl> crawl_;
};

// 45 items make three display pages of 20, 20 and 5. A number past the end gives the last page,
// while zero, a negative number, text and a number too large for 64 bits give the first.
TEST_F(RankingPagesTest, DisplayPages) {
  ASSERT_TRUE(w_->WriteRanking(rankingItems(45)));
  struct Case {
    const char* query;
    int64_t page;
  };
  const Case cases[] = {
      {"", 1},         {"?page=1", 1},
      {"?page=0", 1},  {"?page=abc", 1},
      {"?page=-2", 1}, {"?page=", 1},
      {"?page=2", 2},  {"?page=3", 3},
      {"?page=9", 3},  {"?page=99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(std::string("/ranking") + c.query);
    EXPECT_EQ(r.status, 200);
    // Page 3 starts at (3 - 1) * 20 + 1 = 41, and the range is cut at 45 instead of 60.
    int64_t first = (c.page - 1) * 20 + 1;
    EXPECT_EQ(cardRanks(r.body), range(first, std::min<int64_t>(first + 19, 45)));
    EXPECT_THAT(r.body, HasSubstr(Format("Showing 45 cached novels · page %d of 3", c.page)));
    EXPECT_THAT(r.body, HasSubstr(Format("aria-current=\"page\" class=\"rounded-md bg-amber-500 "
                                         "px-2.5 py-1 font-semibold text-zinc-950\">%d</span>",
                                         c.page)));
    // The browser gets the whole ranking, not only the display page.
    EXPECT_THAT(r.body, HasSubstr("{\"rank\":45,\"slug\":\"book-45\",\"title\":\"Book 45\","
                                  "\"local\":false}]"));
  }
  Reply p2 = get("/ranking?page=2");
  EXPECT_THAT(p2.body, HasSubstr("id=\"ranking-pagination\""));
  // On page 2 the other two pages are links that work with and without htmx: href and data-hx-get
  // name the same address.
  for (int n : {1, 3}) {
    EXPECT_THAT(p2.body,
                HasSubstr(Format("<a href=\"/ranking?page=%d\" data-hx-get=\"/ranking?page=%d\" "
                                 "data-hx-target=\"#main-content\" data-hx-swap=\"innerHTML\" "
                                 "data-hx-push-url=\"true\"",
                                 n, n)));
  }
  EXPECT_THAT(p2.body, Not(HasSubstr("No ranking data.")));

  // Twenty items fit one display page: no pagination.
  ASSERT_TRUE(w_->WriteRanking(rankingItems(20)));
  // Page 2 no longer exists with 20 items, so the request falls back to page 1.
  Reply twenty = get("/ranking?page=2");
  EXPECT_EQ(cardRanks(twenty.body), range(1, 20));
  EXPECT_THAT(twenty.body, Not(HasSubstr("id=\"ranking-pagination\"")));
  EXPECT_THAT(twenty.body, Not(HasSubstr("Showing ")));
}

// First the page without a ranking file, then the cached line once there is one.
TEST_F(RankingPagesTest, NoRankingAndTheCachedLine) {
  Reply none = get("/ranking");
  EXPECT_EQ(none.status, 200);
  EXPECT_THAT(none.body, HasSubstr("<title>Rankings — quillery</title>"));
  EXPECT_THAT(none.body,
              HasSubstr("No ranking data. Use the page buttons above to fetch from site.test."));
  EXPECT_THAT(none.body, HasSubstr("Top novels from site.test</p>"));
  EXPECT_THAT(none.body, Not(HasSubstr("Cached ")));
  EXPECT_THAT(none.body, Not(HasSubstr("id=\"ranking-pagination\"")));
  EXPECT_THAT(none.body, HasSubstr("const ALL_ITEMS = [];"));
  EXPECT_TRUE(cardRanks(none.body).empty());
  // The fetch row is always there, pointing at the site's ranking where the
  // adapter says it is.
  EXPECT_THAT(none.body, HasSubstr("Fetch more from site.test</summary>"));
  EXPECT_THAT(none.body,
              HasSubstr("<a href=\"http://site.test:8080/popular?page=1\" target=\"_blank\" rel=\"noopener noreferrer\" "
                        "class=\"text-amber-400 hover:underline\">site.test popular</a>"));
  // Collects the page counts of the fetch buttons from the hidden inputs of their forms, in page
  // order.
  std::vector<std::string> buttons;
  const std::string mark = "<input type=\"hidden\" name=\"pages\" value=\"";
  for (size_t at = none.body.find(mark); at != std::string::npos;
       at = none.body.find(mark, at + 1)) {
    // The value runs from the end of the mark to the next quote, so its length is that quote's
    // position less the start.
    buttons.push_back(none.body.substr(at + mark.size(),
                                       none.body.find('"', at + mark.size()) - at - mark.size()));
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"1", "2", "99", "100"}));
  EXPECT_THAT(none.body,
              HasSubstr("<form data-hx-post=\"/ranking/refresh\" "
                        "data-hx-target=\"#ranking-refresh-status\" data-hx-swap=\"innerHTML\""));

  ASSERT_TRUE(w_->WriteRanking(rankingItems(3)));
  auto when = localTime(2025, 3, 5, 14, 7);
  // The cached line comes from the file's modification time, so the test sets that time instead of
  // waiting for a known one. The first entry is the access time, the second the modification time.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  std::string file = h_.root() + "/ranking.json";
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Reply three = get("/ranking");
  EXPECT_THAT(three.body, HasSubstr(">Cached Mar 5, 2025 at 14:07</p>"));
  EXPECT_EQ(cardRanks(three.body), range(1, 3));
}

// A broken file is handled in two ways: the ranking page logs it and looks as if there were no
// ranking, while the view answers 500.
TEST_F(RankingPagesTest, UnreadableRanking) {
  // The JSON is cut off and also has text where the rank should be a number.
  std::ofstream(h_.root() + "/ranking.json") << "[{\"rank\": \"one\"";
  Reply page = get("/ranking");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("No ranking data."));
  auto lines = h_.Lines("msg=\"failed to read cached ranking\"");
  // One request leaves one line, so the page does not log the same failure twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(lines[0], HasSubstr("err=\"writer: parse ranking json: "));

  Reply view = get("/ranking/view");
  EXPECT_EQ(view.status, 500);
  EXPECT_EQ(view.header("Content-Type"), "text/plain; charset=utf-8");
  // The cause goes to the log; the answer names the operation only.
  EXPECT_EQ(view.body, "failed to read ranking\n");
  lines = h_.Lines("msg=\"failed to read ranking\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("err=\"writer: parse ranking json: "));
}

// One local book and three others, which differ in the fields they have, so each kind of card
// appears once.
TEST_F(RankingPagesTest, FacetsCardsAndLocalBooks) {
  std::vector<RankingItem> items = {
      {1,
       "here",
       "Here & Now",
       "Ann",
       "https://c.test/here.jpg",
       "Ongoing",
       {"Drama", "Action"},
       "https://site.test/book/here"},
      {2, "away", "Away", "", "", "completed", {"action", "Drama"}, "https://site.test/book/away"},
      {3, "plain", "Plain", "", "", "", {}, ""},
      {4, "other", "Other", "", "", "Ongoing", {"Zeta"}, ""},
  };
  ASSERT_TRUE(w_->WriteRanking(items));
  // Writing metadata for the slug "here" is what makes that book count as local; the ranking
  // itself does not say so.
  scraper::BookMeta m;
  m.Slug = "here";
  m.Title = "Here & Now";
  ASSERT_TRUE(w_->WriteMetadata(m));

  Reply r = get("/ranking", "HX-Request: true\r\n");
  EXPECT_EQ(r.status, 200);
  // The fragment's only title is the one htmx moves to the document.
  EXPECT_TRUE(r.body.starts_with("<title>Rankings — quillery</title>"));
  EXPECT_EQ(r.body.find("<title>", 1), std::string::npos);
  // Facets: each value once, sorted by bytes (upper case first).
  auto facet_values = [&](const std::string& facet) {
    std::vector<std::string> out;
    const std::string mark = "data-facet=\"" + facet + "\" data-value=\"";
    for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at + 1)) {
      size_t from = at + mark.size();
      out.push_back(r.body.substr(from, r.body.find('"', from) - from));
    }
    return out;
  };
  // The comparison is by bytes and case counts: "Ongoing" sorts before "completed", and "Action"
  // and "action" stay two genres.
  EXPECT_EQ(facet_values("status"), (std::vector<std::string>{"Ongoing", "completed"}));
  EXPECT_EQ(facet_values("genre"), (std::vector<std::string>{"Action", "Drama", "Zeta", "action"}));
  EXPECT_EQ(facet_values("local"), (std::vector<std::string>{"1"}));
  // The clear button starts hidden, since no filter is set when the page loads.
  EXPECT_THAT(r.body, HasSubstr(">In library</button><button type=\"button\" "
                                "id=\"ranking-clear-filters\" class=\"hidden "));

  // The local book is a teal link to its page, the others plain cards; only
  // those with an address can be scraped.
  EXPECT_THAT(
      r.body,
      HasSubstr(
          "<div data-slug=\"here\" "
          "data-filter=\"Here &amp; Now Ann\" data-status=\"Ongoing\" "
          "data-genres=\"Drama|Action|\" data-local=\"1\" "
          "class=\"ranking-local-card group relative flex flex-col overflow-hidden "
          "rounded-xl border border-teal-700/70 bg-teal-950/40 wrap-anywhere transition "
          "hover:border-teal-500\"><a href=\"/books/here\" data-hx-get=\"/books/here\" "
          "data-hx-target=\"#main-content\" data-hx-swap=\"innerHTML\" "
          "data-hx-push-url=\"true\" class=\"flex flex-1 flex-col\">"));
  // Its source button sits beside the link, not inside it.
  EXPECT_THAT(r.body, HasSubstr("</a><button type=\"button\" "
                                "data-source-url=\"https://site.test/book/here\""));
  EXPECT_THAT(r.body, HasSubstr("data-source-url=\"https://site.test/book/here\" title=\"Open on "
                                "the source site\" class=\"ranking-source"));
  // With no author the filter text keeps the space after the title. The scrape address sits on
  // this card because the book is not local and has a source address.
  EXPECT_THAT(r.body, HasSubstr("<div data-slug=\"away\" data-filter=\"Away \" "
                                "data-status=\"completed\" data-genres=\"action|Drama|\" "
                                "data-local=\"0\" data-scrape-url=\"https://site.test/book/away\" "
                                "class=\"ranking-card "));
  EXPECT_THAT(r.body, HasSubstr("<div data-slug=\"plain\" data-filter=\"Plain \" data-status=\"\" "
                                "data-genres=\"\" data-local=\"0\" class=\"ranking-card "));
  // Cards come in rank order, so the text between these two marks is the whole of the "plain"
  // card. It has no source address and so must not offer a scrape.
  size_t plain = r.body.find("data-slug=\"plain\"");
  size_t other = r.body.find("data-slug=\"other\"");
  EXPECT_EQ(r.body.substr(plain, other - plain).find("Click again to scrape"), std::string::npos);
  EXPECT_THAT(r.body.substr(r.body.find("data-slug=\"away\"")),
              HasSubstr("class=\"scrape-hint absolute"));
  // Covers come from quillery: the library's thumbnail of a local book.
  EXPECT_THAT(r.body, HasSubstr("<img src=\"/books/here/thumbnail\""));
  // The covers' original host must not appear anywhere, neither in an image nor in the JSON for
  // the browser.
  EXPECT_THAT(r.body, Not(HasSubstr("c.test")));
  // Exactly one card carries the "In library" badge.
  const std::string badge = "text-teal-200\">In library</span>";
  size_t first = r.body.find(badge);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.body.find(badge, first + 1), std::string::npos);

  // The JSON copy carries the rewritten cover address as well, so cards built from it in the
  // browser load the same image.
  EXPECT_THAT(r.body, HasSubstr("\"slug\":\"here\",\"title\":\"Here \\u0026 Now\",\"author\":"
                                "\"Ann\",\"cover\":\"/books/here/thumbnail\",\"status\":"
                                "\"Ongoing\",\"genres\":[\"Drama\",\"Action\"],\"source_url\":"
                                "\"https://site.test/book/here\",\"local\":true}"));
  // "away" names no cover and no author, and both keys are missing from its object.
  EXPECT_THAT(r.body, HasSubstr("\"slug\":\"away\",\"title\":\"Away\",\"status\":\"completed\","
                                "\"genres\":[\"action\",\"Drama\"],\"source_url\":"
                                "\"https://site.test/book/away\",\"local\":false}"));
}

// Puts markup in the text fields of one item and checks that none of it reaches the page as
// elements, in the cards or in the script.
TEST_F(RankingPagesTest, MarkupInTheRankingIsText) {
  ASSERT_TRUE(w_->WriteRanking({
      {1,
       "x\"y",
       "</script><script>alert(1)</script>",
       "<b>A</b>",
       "javascript:alert(2)",
       "\"><i>",
       {"<svg onload=alert(3)>"},
       "javascript:alert(4)"},
  }));
  Reply r = get("/ranking");
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(r.body, Not(HasSubstr("<b>A</b>")));
  EXPECT_THAT(r.body, Not(HasSubstr("<svg")));
  EXPECT_THAT(r.body, Not(HasSubstr("<i>")));
  EXPECT_THAT(r.body, Not(HasSubstr("src=\"javascript:")));
  // A cover that is no address on the source site shows no image at all.
  EXPECT_THAT(r.body, Not(HasSubstr("<img")));
  EXPECT_THAT(r.body, HasSubstr("\"title\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"));
}

// Each request is turned away before any fetch: "absent" is not in the ranking, "far" has its
// cover on another host and "none" has no cover.
TEST_F(RankingPagesTest, CoverRouteServesOnlyTheSourceSitesCoversOfRankedBooks) {
  ASSERT_TRUE(w_->WriteRanking({
      {1, "far", "Far", "", "https://elsewhere.test/far.jpg", "", {}, "http://site.test:8080/book/far"},
      {2, "none", "None", "", "", "", {}, "http://site.test:8080/book/none"},
  }));
  // Neither a book outside the ranking, nor a cover off the site, nor a
  // book without one is fetched from anywhere.
  for (const char* path : {"/ranking/covers/absent", "/ranking/covers/far", "/ranking/covers/none",
                           "/ranking/covers/..%2Ffar"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  Reply page = get("/ranking");
  // The page follows the same rule as the route: a cover that would not be served is not named in
  // an image or in the JSON.
  EXPECT_THAT(page.body, Not(HasSubstr("elsewhere.test")));
  EXPECT_THAT(page.body, Not(HasSubstr("<img")));
}

// The view shows the stored items themselves, with 404 while there is no ranking.
TEST_F(RankingPagesTest, view) {
  Reply none = get("/ranking/view");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  std::vector<RankingItem> items = {
      {1, "a", "A & <B>", "", "https://c.test/a.jpg", "", {}, "https://s.test/book/a"},
      {2, "b", "B", "Au", "", "Ongoing", {"X", "Y"}, ""},
  };
  ASSERT_TRUE(w_->WriteRanking(items));
  Reply r = get("/ranking/view");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Ranking Data — quillery</title>"));
  EXPECT_THAT(r.body, HasSubstr("<a href=\"/ranking\" data-hx-get=\"/ranking\" "
                                "data-hx-target=\"#main-content\" data-hx-swap=\"innerHTML\" "
                                "data-hx-push-url=\"true\""));
  EXPECT_THAT(r.body, HasSubstr(">← Back to Rankings</a>"));
  EXPECT_THAT(r.body, HasSubstr(">Ranking Data</h1>"));
  // The indented JSON, escaped for the page, line feeds kept.
  Json arr = Json::array();
  for (const auto& it : items) arr.push_back(writer::RankingItemJSON(it));
  std::string text = EncodeJSONIndent(arr);
  EXPECT_THAT(text, HasSubstr("[\n  {\n    \"rank\": 1,\n    \"slug\": \"a\",\n    \"title\": "
                              "\"A \\u0026 \\u003cB\\u003e\",\n"));
  std::string escaped;
  for (char c : text) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  EXPECT_THAT(r.body, HasSubstr(">" + escaped + "</pre>"));
  EXPECT_TRUE(get("/ranking/view", "HX-Request: true\r\n")
                  .body.starts_with("<title>Ranking Data — quillery</title>"));
}

// Sends form values through a whole refresh and looks at the page count and the deadline the crawl
// receives.
TEST_F(RankingPagesTest, RefreshPagesAndTimeLimit) {
  struct Case {
    const char* form;
    int64_t pages;
    Clock::duration limit;
  };
  // Values that are no whole number of zero or more count as 0 and get 120 seconds. "%2B2" decodes
  // to "+2" and "%203%09" to a 3 between a space and a tab; both are accepted, "5.0" is not.
  const Case cases[] = {
      {"pages=abc", 0, 120s},  {"pages=-5", 0, 120s},      {"pages=", 0, 120s},
      {"", 0, 120s},           {"pages=0", 0, 120s},       {"pages=1", 1, 120s},
      {"pages=%2B2", 2, 180s}, {"pages=%203%09", 3, 270s}, {"pages=99", 99, 8910s},
      {"pages=5.0", 0, 120s},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Reply r = post("/ranking/refresh", c.form);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, rankingStatusHTML("running", "Fetching rankings…"));
    // The crawl counts its calls over the whole test, so n goes up with each case. Waiting is
    // needed because the POST answers before the job has called the crawl.
    ASSERT_TRUE(crawl_->WaitCalls(++n));
    auto call = crawl_->calls().back();
    EXPECT_EQ(call.max_pages, c.pages);
    // left is the time remaining when the crawl was called, so it can be a little under the limit
    // but not above it; ten seconds are allowed for a slow machine.
    EXPECT_LE(call.left, c.limit);
    EXPECT_GT(call.left, c.limit - 10s);
    // Without this wait the next POST could meet the running job and be answered without starting
    // a crawl.
    ASSERT_TRUE(waitRefreshDone());
  }
  // The form value is read from the query too.
  Reply q = post("/ranking/refresh?pages=7", "");
  EXPECT_EQ(q.status, 200);
  ASSERT_TRUE(crawl_->WaitCalls(++n));
  EXPECT_EQ(crawl_->calls().back().max_pages, 7);
}

// Holds one crawl open and checks what the other routes do meanwhile.
TEST_F(RankingPagesTest, OneRefreshAtATime) {
  // What the crawl will deliver has to be set before the POST, as the job may call it at once.
  // With hold it stays inside the call until Release.
  crawl_->Deliver({meta(1, "one")}, std::nullopt, /*hold=*/true);
  Reply first = post("/ranking/refresh", "pages=1");
  EXPECT_EQ(first.body, rankingStatusHTML("running", "Fetching rankings…"));
  ASSERT_TRUE(crawl_->WaitCalls(1));

  // The second request is no error: it gets status 200 and a pill, and its page count is dropped.
  Reply second = post("/ranking/refresh", "pages=3");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, rankingStatusHTML("running", "Ranking refresh already in progress…"));
  Reply status = get("/ui/ranking/status");
  EXPECT_EQ(status.status, 200);
  // The missing header is what keeps the page polling; the redirect comes when the job is over.
  EXPECT_FALSE(status.has("HX-Redirect"));
  EXPECT_EQ(status.body, rankingStatusHTML("running", "Fetching rankings…"));
  // A refresh does not hold the scrape flag: a book scrape starts beside it.
  Reply scrape = post("/scrape", "");
  EXPECT_EQ(scrape.status, 202);
  // Lets the book scrape end while the refresh is still held, so the two are seen to finish
  // independently.
  h_.novel()->Release();
  EXPECT_TRUE(h_.WaitIdle());

  crawl_->Release();
  ASSERT_TRUE(waitRefreshDone());
  // Still one call after the job's end, so the second request was not queued for later either.
  EXPECT_EQ(crawl_->calls().size(), 1u);
  // After the job: an empty 200 whose header sends htmx to the new page.
  Reply done = get("/ui/ranking/status", "HX-Request: true\r\n");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("HX-Redirect"), "/ranking");
  EXPECT_EQ(done.body, "");
  EXPECT_EQ(w_->ReadRankingItems()->size(), 1u);
}

// Three refreshes in a row on one server: a full one, one that breaks off after some items, and
// one that delivers nothing.
TEST_F(RankingPagesTest, RefreshWritesWhatArrived) {
  // The items become ranking rows in arrival order; summary and chapter
  // count are dropped.
  crawl_->Deliver({meta(1, "b"), meta(2, "a"), meta(3, "c")});
  post("/ranking/refresh", "pages=99");
  ASSERT_TRUE(crawl_->WaitCalls(1));
  ASSERT_TRUE(waitRefreshDone());
  auto items = w_->ReadRankingItems();
  ASSERT_TRUE(items);
  // Three rows although 99 pages were asked for: the file holds what arrived.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (RankingItem{1,
                                      "b",
                                      "Title b",
                                      "Au b",
                                      "https://c.test/b.jpg",
                                      "Ongoing",
                                      {"Action"},
                                      "https://site.test/book/b"}));
  EXPECT_EQ((*items)[1].Slug, "a");
  EXPECT_EQ((*items)[2].Rank, 3);
  EXPECT_TRUE(h_.Lines("ranking scrape error").empty());

  // A later, shorter refresh replaces the whole file; its error is logged
  // and the items before it are still written.
  crawl_->Deliver({meta(1, "x")}, Error("ranking page 2: boom"));
  post("/ranking/refresh", "pages=2");
  ASSERT_TRUE(crawl_->WaitCalls(2));
  ASSERT_TRUE(waitRefreshDone());
  items = w_->ReadRankingItems();
  // The count falls from three to one, so old rows are not merged with the new ones.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Slug, "x");
  auto errs = h_.Lines("msg=\"ranking scrape error\"");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr("level=ERROR"));
  EXPECT_THAT(errs[0], HasSubstr("err=\"ranking page 2: boom\""));

  // A refresh whose first page fails delivers nothing and leaves the file.
  std::string before = rankingFile();
  // With no items at all the old ranking is worth more than an empty one, so the bytes of the file
  // must not change.
  crawl_->Deliver({}, Error("ranking page 1: unreachable"));
  post("/ranking/refresh", "");
  ASSERT_TRUE(crawl_->WaitCalls(3));
  ASSERT_TRUE(waitRefreshDone());
  EXPECT_EQ(rankingFile(), before);
  // Two lines in all: the log still holds the one from the refresh before.
  EXPECT_EQ(h_.Lines("msg=\"ranking scrape error\"").size(), 2u);
}

// The crawl succeeds and just the write fails. The job must still come to its end, or the status
// route would never redirect and the page would poll on.
TEST_F(RankingPagesTest, SaveFailureIsLogged) {
  // A directory where the ranking file should be cannot be replaced.
  std::filesystem::create_directories(h_.root() + "/ranking.json");
  crawl_->Deliver({meta(1, "a")});
  post("/ranking/refresh", "pages=1");
  ASSERT_TRUE(crawl_->WaitCalls(1));
  ASSERT_TRUE(waitRefreshDone());
  auto lines = h_.Lines("msg=\"failed to save ranking\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("err=\"writer: write ranking "));
  // The failed write left what stood at the path in place.
  EXPECT_TRUE(std::filesystem::is_directory(h_.root() + "/ranking.json"));
}

}  // namespace
}  // namespace quillery::server
