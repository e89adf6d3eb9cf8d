// A ranking crawl for the ranking pages' tests (ranking_test.cc).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "scraper/novel.h"

namespace quillery::server::testing {

// A ranking crawl the test controls: it records each call, delivers the
// items and the error it was given, and, when told to, holds the crawl open
// until Release() or the end of its context.
class FakeCrawl : public std::enable_shared_from_this<FakeCrawl> {
 public:
  struct Call {
    int64_t max_pages;
    Clock::duration left;  // until the context's deadline, at the call
  };

  void Deliver(std::vector<scraper::BookMeta> items, std::optional<Error> err = std::nullopt,
               bool hold = false) {
    std::lock_guard<std::mutex> l(mu_);
    items_ = std::move(items);
    err_ = std::move(err);
    hold_ = hold;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

  scraper::Stream<scraper::BookMeta> operator()(const Context& ctx, int64_t maxPages) {
    scraper::Stream<scraper::BookMeta> s{std::make_shared<Queue<scraper::BookMeta>>(32),
                                         std::make_shared<Queue<Error>>(16)};
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({maxPages, ctx.Deadline().value_or(Clock::now()) - Clock::now()});
      cv_.notify_all();
    }
    std::thread([self = shared_from_this(), ctx, s] {
      std::vector<scraper::BookMeta> items;
      std::optional<Error> err;
      bool hold;
      {
        std::lock_guard<std::mutex> l(self->mu_);
        items = self->items_;
        err = self->err_;
        hold = self->hold_;
      }
      if (hold) {
        bool ended = false;  // guarded by mu_; the context is not asked under mu_
        auto reg = ctx.OnDone([&] {
          std::lock_guard<std::mutex> g(self->mu_);
          ended = true;
          self->cv_.notify_all();
        });
        std::unique_lock<std::mutex> l(self->mu_);
        self->cv_.wait(l, [&] { return self->released_ || ended; });
      }
      for (auto& m : items) {
        if (!s.items->Send(ctx, m)) break;
      }
      if (err) (void)s.errors->Send(Context::Background(), *err);
      s.errors->Close();
      s.items->Close();
    }).detach();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<scraper::BookMeta> items_;
  std::optional<Error> err_;
  bool hold_ = false;
  bool released_ = false;
};

}  // namespace quillery::server::testing
