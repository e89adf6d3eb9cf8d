// The novelfire adapter against the stand-in site, through the direct client
// and through the Browserless stand-in's /content.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "browser/browser_client.h"
#include "novelfire/scraper.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

using testutil::FakeProcess;
using testutil::HttpRequest;

// A body that does not parse gives a default Json, so the caller's comparison fails instead of an
// empty optional being read.
Json getJSON(const std::string& url) {
  auto j = ParseJSON(HttpRequest("GET", url).body);
  return j ? *j : Json();
}

class AdapterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    Json books = Json::array();
    books.push_back({{"slug", "alpha"}, {"chapters", 7}, {"url_style", "part"},
                     {"chapter_count_text", "N/A"}, {"summary", "Line one.\nLine two."}});
    books.push_back({{"slug", "bare"}, {"chapters", 2}, {"url_style", "letters"},
                     {"missing", {"author", "cover", "status", "genres", "summary"}},
                     {"catalogue_card", "no_href"}, {"ranking_card", "no_title"}});
    books.push_back({{"slug", "gamma"}, {"ranking_card", "no_heading"}});
    books.push_back({{"slug", "delta"}, {"ranking_card", "placeholder_only"}});
    books.push_back({{"slug", "eps"}, {"ranking_card", "src_only"}, {"catalogue_card", "empty_title"}});
    // The small page sizes make the listings span several pages: the seven chapters of "alpha" do
    // not fit on one list page of three.
    Json cfg = {{"books", books}, {"generate_books", 40}, {"catalogue_page_size", 7},
                {"ranking_page_size", 6}, {"chapter_list_page_size", 3}, {"link_style", "relative"}};
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the site process is started with them.
    std::ofstream(dir_ + "/site.json") << cfg.dump();
    site_ = std::make_unique<FakeProcess>("source_site.py", std::vector<std::string>{"--config", dir_ + "/site.json"});
    ASSERT_TRUE(site_->ok());
    browser::Config bc;
    bc.MaxConcurrent = 3;
    if (GetParam() == "content") {
      browserless_ = std::make_unique<FakeProcess>("browserless.py");
      ASSERT_TRUE(browserless_->ok());
      bc.BaseURL = browserless_->url();
      client_ = browser::NewContentClient(bc);
    } else {
      client_ = browser::NewDirectHTTPClient(bc);
    }
    novelfire::Options o;
    o.BaseURL = site_->url();
    // Both client arguments get the same client, so the strategy under test serves whichever of
    // the two the scraper turns to.
    nf_ = novelfire::New(client_, Logger::Discard(), client_, nullptr, o);
  }
  void TearDown() override { testutil::RemoveTree(dir_); }

  std::string dir_;
  std::unique_ptr<FakeProcess> site_, browserless_;
  std::shared_ptr<browser::BrowserClient> client_;
  std::shared_ptr<novelfire::Scraper> nf_;
};

TEST_P(AdapterTest, BookPagesAndChapterLists) {
  // Three different sources of data: "alpha" has a multi-line summary and a chapter count that is
  // no number, "bare" lacks most metadata and has addresses without digits, and the last one is
  // generated by the site.
  for (std::string slug : {"alpha", "bare", "generated-novel-3"}) {
    Json want = getJSON(site_->url() + "/_admin/expected/book/" + slug);
    // The trailing slash is deliberate input: the slug must come out without it, while SourceURL
    // must keep the address as given.
    std::string url = site_->url() + "/book/" + slug + "/";
    auto m = nf_->ScrapeMetadata(Context::Background(), url);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Slug, slug);
    EXPECT_EQ(m->Title, want["title"].get<std::string>());
    EXPECT_EQ(m->Author, want["author"].get<std::string>());
    EXPECT_EQ(m->Cover, want["cover"].get<std::string>());
    EXPECT_EQ(m->Status, want["status"].get<std::string>());
    EXPECT_EQ(Json(m->Genres), want["genres"]);
    EXPECT_EQ(m->Summary, want["summary"].get<std::string>());
    EXPECT_EQ(m->TotalChapters, want["total_chapters"]);
    EXPECT_EQ(m->SourceURL, url);

    auto [refs, err] = nf_->ScrapeChapterList(Context::Background(), url);
    ASSERT_FALSE(err) << err->message();
    // Fatal on purpose, because the loop below indexes the expected chapters by the position in
    // refs.
    ASSERT_EQ(refs.size(), want["chapters"].size());
    for (size_t i = 0; i < refs.size(); ++i) {
      const auto& w = want["chapters"][i];
      EXPECT_EQ(refs[i].URL, w["url"].get<std::string>());
      EXPECT_EQ(refs[i].Title, w["title"].get<std::string>());
      // Addresses without digits fall back to the position, which is the
      // true number for this book.
      EXPECT_EQ(refs[i].Number, w["number"].get<int64_t>()) << refs[i].URL;
      // Feeds the reference from the list straight back in, so the address and number found there
      // must be good enough to fetch the chapter.
      auto ch = nf_->ScrapeChapterText(Context::Background(), refs[i]);
      ASSERT_TRUE(ch) << ch.error().message();
      std::string md = HttpRequest("GET", site_->url() + "/_admin/expected/chapter/" + slug + "/" +
                                              std::to_string(refs[i].Number)).body;
      EXPECT_EQ(ch->Text, md);
    }
  }
}

TEST_P(AdapterTest, CatalogueAndRankingMatchTheSite) {
  // The items are read to their end before the errors are asked for; an empty answer there means
  // that the listing finished without an error.
  auto cat = nf_->ScrapeCatalogue(Context::Background());
  Json got = Json::array();
  while (auto e = cat.items->Receive()) got.push_back({{"title", e->Title}, {"url", e->URL}});
  EXPECT_EQ(cat.errors->Receive(), std::nullopt);
  // Arrays compare element by element, so the order of the books counts as well as their content.
  EXPECT_EQ(got, getJSON(site_->url() + "/_admin/expected/catalogue"));

  auto rank = nf_->ScrapeRanking(Context::Background(), 0);
  Json ranked = Json::array();
  while (auto m = rank.items->Receive()) {
    ranked.push_back({{"ranking", m->Ranking}, {"slug", m->Slug}, {"title", m->Title},
                      {"cover", m->Cover}, {"source_url", m->SourceURL}});
  }
  EXPECT_EQ(ranked, getJSON(site_->url() + "/_admin/expected/ranking"));
}

TEST_P(AdapterTest, ListingsThatRepeatStillEnd) {
  // The catalogue's last page links to itself; ranking pages past the last
  // answer with the last one and keep their next-page link.
  ASSERT_EQ(HttpRequest("POST", site_->url() + "/_admin/faults",
                        R"([{"path": "sort-new", "repeat": true, "next": "self"},
                            {"path": "sort-popular", "repeat": true}])")
                .status,
            200);
  auto cat = nf_->ScrapeCatalogue(Context::Background());
  Json got = Json::array();
  while (auto e = cat.items->Receive()) got.push_back({{"title", e->Title}, {"url", e->URL}});
  EXPECT_EQ(cat.errors->Receive(), std::nullopt);
  EXPECT_EQ(got, getJSON(site_->url() + "/_admin/expected/catalogue"));

  auto rank = nf_->ScrapeRanking(Context::Background(), 0);
  // Counting is enough here: entries of the repeated page handed out a second time would make the
  // number too large.
  size_t ranked = 0;
  while (rank.items->Receive()) ++ranked;
  EXPECT_EQ(ranked, getJSON(site_->url() + "/_admin/expected/ranking").size());
  // 45 books, 7 a catalogue page: 7 pages; 6 ranked a page: 8 pages and one
  // that repeats the last.
  Json paths = getJSON(site_->url() + "/_admin/stats")["paths"];
  // The site counts requests by path without the query, so all pages of a listing add up under one
  // key. The 45 books are the five configured ones and 40 generated ones: 45 / 7 rounds up to 7
  // pages and 45 / 6 to 8. The self-link costs no extra fetch, but the ranking needs a ninth one
  // to meet the repeated page.
  EXPECT_EQ(paths["/genre-all/sort-new/status-all/all-novel"], 7);
  EXPECT_EQ(paths["/genre-all/sort-popular/status-all/all-novel"], 9);
}

TEST_P(AdapterTest, ContentBodiesAsRecorded) {
  if (GetParam() != "content") GTEST_SKIP() << "only the content strategy sends bodies";
  const std::string book = site_->url() + "/book/alpha";
  ASSERT_TRUE(nf_->ScrapeMetadata(Context::Background(), book));
  (void)nf_->ScrapeChapterList(Context::Background(), book);
  ASSERT_TRUE(nf_->ScrapeChapterText(Context::Background(),
                                     scraper::ChapterRef{1, "", book + "/chapter-1-part-2", 0}));
  auto cat = nf_->ScrapeCatalogue(Context::Background());
  // Reading to the end waits for the listing to finish, so its requests are made before the record
  // is fetched below.
  while (cat.items->Receive()) {
  }
  auto rank = nf_->ScrapeRanking(Context::Background(), 1);
  while (rank.items->Receive()) {
  }
  Json rec = getJSON(browserless_->url() + "/_requests");
  const std::string common =
      R"("rejectResourceTypes":["cspviolationreport","eventsource","fedcm","font","image","manifest","media","other","ping","signedexchange","stylesheet","texttrack","websocket"],"gotoOptions":{"timeout":60000})";
  // Looks for a body anywhere in the record; further requests, such as later pages, do not disturb
  // the check.
  auto has = [&](const std::string& body) {
    for (const auto& b : rec["content"]) {
      if (b == body) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(R"({"url":")" + book + R"(","waitForSelector":{"selector":".novel-title","timeout":5000},)" + common + "}"));
  // The chapter list is the only one of the five with a longer selector timeout and an additional
  // fixed wait.
  EXPECT_TRUE(has(R"({"url":")" + book + R"(/chapters?page=1","waitForSelector":{"selector":".chapter-list","timeout":15000},"waitForTimeout":2000,)" + common + "}"));
  // Only the chapter body carries bestAttempt, and it stands after the shared options rather than
  // among them.
  EXPECT_TRUE(has(R"({"url":")" + book + R"(/chapter-1-part-2","waitForSelector":{"selector":"#content","timeout":5000},)" + common + R"(,"bestAttempt":true})"));
  EXPECT_TRUE(has(R"({"url":")" + site_->url() + R"(/genre-all/sort-new/status-all/all-novel","waitForSelector":{"selector":".novel-item","timeout":5000},)" + common + "}"));
  EXPECT_TRUE(has(R"({"url":")" + site_->url() + R"(/genre-all/sort-popular/status-all/all-novel?page=1","waitForSelector":{"selector":".novel-item","timeout":5000},)" + common + "}"));
}

// SetUp tests for "content" alone, so a new value added here would run with the direct client
// until it gets a branch of its own.
INSTANTIATE_TEST_SUITE_P(Strategies, AdapterTest, ::testing::Values("direct", "content"));

}  // namespace
}  // namespace quillery
