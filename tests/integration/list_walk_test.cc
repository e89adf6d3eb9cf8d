// The chapter-list walk that fetches the pages the book's count gives at
// once gives the same list, in the same order, from the same requests as
// the walk that takes one page after another, on every kind of stand-in
// book; a failing page fails both alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/json.h"
#include "browser/browser_client.h"
#include "novelfire/scraper.h"
#include "testutil/fake_process.h"

namespace quillery {
namespace {

using testutil::FakeProcess;
using testutil::HttpRequest;

Json getJSON(const std::string& url) {
  auto j = ParseJSON(HttpRequest("GET", url).body);
  return j ? *j : Json();
}

class ListWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::MakeTempDir();
    Json books = Json::array();
    books.push_back({{"slug", "plain"}, {"chapters", 1000}});
    books.push_back({{"slug", "exact"}, {"chapters", 70}});  // pages end on the count
    books.push_back({{"slug", "one-page"}, {"chapters", 4}});
    books.push_back({{"slug", "empty"}, {"chapters", 0}});
    books.push_back({{"slug", "no-count"}, {"chapters", 95}, {"chapter_count_text", "N/A"}});
    books.push_back({{"slug", "count-low"}, {"chapters", 95}, {"chapter_count_text", "40 Chapters"}});
    books.push_back({{"slug", "no-container"}, {"chapters", 41}, {"past_end", "no_container"}});
    books.push_back({{"slug", "letters"}, {"chapters", 45}, {"url_style", "letters"}});
    books.push_back({{"slug", "bare"}, {"chapters", 23}, {"url_style", "bare"}});
    books.push_back({{"slug", "parts"}, {"chapters", 36}, {"url_style", "part"}});
    books.push_back({{"slug", "repeats"}, {"chapters", 52}});
    books.push_back({{"slug", "omits"}, {"chapters", 60}, {"list_omit", {3, 31}}});
    Json cfg = {{"books", books}, {"chapter_list_page_size", 10}, {"link_style", "relative"},
                {"faults", {{{"path", "/book/repeats/chapters"}, {"repeat", true}}}}};
    std::ofstream(dir_ + "/site.json") << cfg.dump();
    site_ = std::make_unique<FakeProcess>("source_site.py",
                                          std::vector<std::string>{"--config", dir_ + "/site.json"});
    ASSERT_TRUE(site_->ok());
    browser::Config bc;
    bc.MaxConcurrent = 4;
    auto client = browser::NewDirectHTTPClient(bc);
    novelfire::Options o;
    o.BaseURL = site_->url();
    nf_ = novelfire::New(client, Logger::Discard(), client, nullptr, o);
  }
  void TearDown() override { testutil::RemoveTree(dir_); }

  // The list-page requests since the last call, by target.
  std::map<std::string, int64_t> listRequests() {
    Json all = getJSON(site_->url() + "/_admin/stats")["requests"];
    HttpRequest("POST", site_->url() + "/_admin/reset");
    std::map<std::string, int64_t> lists;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it.key().find("/chapters") != std::string::npos) lists[it.key()] = it.value();
    }
    return lists;
  }

  std::string dir_;
  std::unique_ptr<FakeProcess> site_;
  std::shared_ptr<novelfire::Scraper> nf_;
};

TEST_F(ListWalkTest, SameListAndRequestsAsOnePageAtATime) {
  for (std::string slug : {"plain", "exact", "one-page", "empty", "no-count", "count-low",
                           "no-container", "letters", "bare", "parts", "repeats",
                           "omits"}) {
    SCOPED_TRACE(slug);
    const std::string url = site_->url() + "/book/" + slug;
    auto meta = nf_->ScrapeMetadata(Context::Background(), url);
    ASSERT_TRUE(meta);
    listRequests();
    auto [seq, seq_err] = nf_->ScrapeChapterList(Context::Background(), url);
    auto seq_requests = listRequests();
    auto [par, par_err] =
        nf_->WalkChapterList(Context::Background(), url, {meta->TotalChapters, 0});
    auto par_requests = listRequests();
    ASSERT_FALSE(seq_err) << seq_err->message();
    ASSERT_FALSE(par_err) << par_err->message();
    EXPECT_EQ(par, seq);
    EXPECT_EQ(par_requests, seq_requests);
    // And the list is the site's.
    Json want = getJSON(site_->url() + "/_admin/expected/book/" + slug)["chapters"];
    ASSERT_EQ(par.size(), want.size());
    for (size_t i = 0; i < par.size(); ++i) EXPECT_EQ(par[i].URL, want[i]["url"].get<std::string>()) << i;
    if (slug != "letters") {
      for (size_t i = 0; i < par.size(); ++i) EXPECT_EQ(par[i].Number, want[i]["number"]) << i;
    }
  }
  listRequests();
}

// A book page that claims more chapters than the list has: the pages the
// count names are asked for at once (the ones past the end answer empty),
// and the list is still the one the site has.
TEST_F(ListWalkTest, ACountAboveTheListCostsItsPagesOnly) {
  const std::string url = site_->url() + "/book/short";
  Json cfg = getJSON(site_->url() + "/_admin/config");
  cfg["books"].push_back({{"slug", "short"}, {"chapters", 33}, {"chapter_count_text", "90 Chapters"}});
  cfg.erase("faults");
  ASSERT_EQ(HttpRequest("POST", site_->url() + "/_admin/config", cfg.dump()).status, 200);
  listRequests();
  auto [seq, seq_err] = nf_->ScrapeChapterList(Context::Background(), url);
  EXPECT_EQ(listRequests().size(), 5u);  // four pages and the empty one
  auto [par, par_err] = nf_->WalkChapterList(Context::Background(), url, {90, 0});
  ASSERT_FALSE(par_err);
  EXPECT_EQ(par, seq);
  auto requests = listRequests();
  EXPECT_EQ(requests.size(), 9u);  // the nine pages of 90 chapters, each once
  for (const auto& [target, n] : requests) EXPECT_EQ(n, 1) << target;
}

TEST_F(ListWalkTest, AFailingPageFailsTheWalkAsBefore) {
  const std::string url = site_->url() + "/book/plain";
  for (int bad : {1, 2, 7, 100, 101}) {
    SCOPED_TRACE(bad);
    Json rule = {{{"path", "^/book/plain/chapters\\?page=" + std::to_string(bad) + "$"},
                  {"status", 500},
                  {"body", "down"}}};
    HttpRequest("POST", site_->url() + "/_admin/faults", rule.dump());
    auto [seq, seq_err] = nf_->ScrapeChapterList(Context::Background(), url);
    auto [par, par_err] = nf_->WalkChapterList(Context::Background(), url, {1000, 0});
    ASSERT_TRUE(seq_err);
    ASSERT_TRUE(par_err);
    EXPECT_EQ(par_err->message(), seq_err->message());
    EXPECT_EQ(par_err->message(), "chapter list page " + std::to_string(bad) +
                                      ": http: unexpected status 500: down");
    // The entries before the failing page, as the one-page walk has them.
    EXPECT_EQ(par, seq);
    EXPECT_EQ(par.size(), static_cast<size_t>((bad - 1) * 10));
  }
}

TEST_F(ListWalkTest, ACancelledWalkEndsWithTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [refs, err] = nf_->WalkChapterList(ctx, site_->url() + "/book/plain", {1000, 0});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsCanceled());
  EXPECT_TRUE(refs.empty());
}

}  // namespace
}  // namespace quillery
