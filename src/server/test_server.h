// Test doubles for the Server's tests: a source adapter whose metadata scrape
// blocks until the test lets it go, and a harness that runs ListenAndServe on
// a free loopback port and records the log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "scraper/novel.h"
#include "server/server.h"
#include "testutil/fake_process.h"

namespace quillery::server::testing {

// ScrapeMetadata records the address, then waits until Release() or the end
// of its context, and fails: the orchestrator logs the book's failure and
// writes nothing. The catalogue holds one book.
class BlockingScraper : public scraper::NovelScraper {
 public:
  scraper::Stream<scraper::CatalogueEntry> ScrapeCatalogue(const Context&) override {
    scraper::Stream<scraper::CatalogueEntry> s{std::make_shared<Queue<scraper::CatalogueEntry>>(64),
                                               std::make_shared<Queue<Error>>(16)};
    s.items->TrySend({"Catalogue Book", "http://site.test/book/catalogue-book"});
    s.items->Close();
    s.errors->Close();
    return s;
  }
  std::pair<std::vector<scraper::ChapterRef>, std::optional<Error>> ScrapeChapterList(
      const Context&, const std::string&) override {
    return {{}, std::nullopt};
  }
  Result<scraper::Chapter> ScrapeChapterText(const Context&, const scraper::ChapterRef&) override {
    return Fail("no chapters here");
  }
  Result<scraper::BookMeta> ScrapeMetadata(const Context& ctx, const std::string& url) override {
    bool ended = false;  // guarded by mu_; the context is not asked under mu_
    auto reg = ctx.OnDone([this, &ended] {
      std::lock_guard<std::mutex> g(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    urls_.push_back(url);
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > 0 || ended; });
    if (released_ > 0) {
      --released_;
      return Fail("not a book page");
    }
    l.unlock();
    return Fail(Errorf("fetch %s: %w", url, ctx.Err().value_or(CanceledError())));
  }
  // The ranking crawl set with SetRanking, else one that delivers nothing.
  scraper::Stream<scraper::BookMeta> ScrapeRanking(const Context& ctx, int64_t maxPages) override {
    RankingFunc crawl;
    {
      std::lock_guard<std::mutex> l(mu_);
      crawl = ranking_;
    }
    if (crawl) return crawl(ctx, maxPages);
    scraper::Stream<scraper::BookMeta> s{std::make_shared<Queue<scraper::BookMeta>>(32),
                                         std::make_shared<Queue<Error>>(16)};
    s.items->Close();
    s.errors->Close();
    return s;
  }
  using RankingFunc =
      std::function<scraper::Stream<scraper::BookMeta>(const Context&, int64_t maxPages)>;
  void SetRanking(RankingFunc f) {
    std::lock_guard<std::mutex> l(mu_);
    ranking_ = std::move(f);
  }
  std::string SourceName() const override { return "fake"; }
  // Books are added from the stand-in site's addresses, http://site.test
  // unless a test sets another before the server starts.
  std::string SiteURL() const override {
    std::lock_guard<std::mutex> l(mu_);
    return site_url_;
  }
  std::string RankingPageURL() const override { return SiteURL() + "/popular?page=1"; }
  void SetSiteURL(std::string url) {
    std::lock_guard<std::mutex> l(mu_);
    site_url_ = std::move(url);
  }

  // Lets one waiting (or the next) metadata scrape end.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until n metadata scrapes have started; false after 10 s.
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return urls_.size() >= n; });
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> l(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string site_url_ = "http://site.test";
  std::vector<std::string> urls_;
  int released_ = 0;
  RankingFunc ranking_;
};

class ServerHarness {
 public:
  // The library is a fresh folder, or the folder subdir inside one (so a
  // test can put files beside the library and see that nothing reads them).
  explicit ServerHarness(const std::string& subdir = "")
      : base_(testutil::MakeTempDir()), root_(subdir.empty() ? base_ : base_ + "/" + subdir) {
    if (!subdir.empty()) std::filesystem::create_directories(root_);
  }
  ~ServerHarness() {
    Stop();
    // A job task may hold the last reference for a moment after its flag
    // is cleared; wait until the Server is gone before the log goes.
    std::weak_ptr<Server> gone = server_;
    server_.reset();
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!gone.expired() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    testutil::RemoveTree(base_);
  }

  // Starts ListenAndServe on a free port and waits until it listens.
  void Start(Options opts = {}, const std::string& addr = "127.0.0.1:0") {
    std::promise<int> bound;
    opts.on_listening = [&bound](int port) { bound.set_value(port); };
    orchestrator::Config cfg;
    cfg.Workers = 1;
    cfg.StaticRoot = root_;
    server_ = New(addr, cfg, novel_, log_, kokoro_url_, "af_bella", opts);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { result_ = server_->ListenAndServe(ctx); });
    auto f = bound.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = f.get();
    // The listening record is written beside the listening task, which may
    // report its port first; tests count records from here on.
    for (auto until = Clock::now() + std::chrono::seconds(10);
         Lines("HTTP server listening").empty() && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Ends the context, as an interrupt does, and waits for ListenAndServe.
  Status Stop() {
    if (serving_.joinable()) {
      stop_();
      serving_.join();
    }
    return result_;
  }

  // The Kokoro-FastAPI address the next Start gives the Server ("" by default: narration off).
  void SetKokoroURL(std::string url) { kokoro_url_ = std::move(url); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // The library the server reads, and the folder it sits in.
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  std::shared_ptr<Server> server() const { return server_; }
  std::shared_ptr<BlockingScraper> novel() const { return novel_; }

  // Waits until no scrape job runs; false after 10 s.
  bool WaitIdle() {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (server_->ScrapeRunning()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::vector<std::string> Lines(std::string_view containing = "") {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::string base_;
  std::string root_;
  std::string kokoro_url_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(kLevelDebug, [this](std::string_view l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(l);
  });
  std::shared_ptr<BlockingScraper> novel_ = std::make_shared<BlockingScraper>();
  std::shared_ptr<Server> server_;
  std::thread serving_;
  CancelFunc stop_;
  Status result_;
  int port_ = 0;
};

}  // namespace quillery::server::testing
