#include "browser/exchange_loop.h"

#include <curl/curl.h>

#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "browser/curl_exchange.h"
#include "browser/http_exchange.h"

namespace quillery::browser {

namespace {

// One caller's exchange, on the caller's stack while it waits.
struct Job {
  const Context* ctx = nullptr;
  const HttpExchange* req = nullptr;
  Exchange x;
  std::optional<std::expected<HttpResponse, ExchangeLoop::Failure>> out;
  std::binary_semaphore done{0};
};

}  // namespace

class ExchangeLoop::Impl {
 public:
  Impl(TransportOptions opts, int64_t slots) : opts_(std::move(opts)), slots_(slots) {
    CurlGlobalInit();
    multi_ = curl_multi_init();
    // Enough kept-alive connections for every transfer the loop runs at once.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, slots_ > 32 ? static_cast<long>(slots_) : 32L);
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (CURL* e : spare_) curl_easy_cleanup(e);
    curl_multi_cleanup(multi_);
  }

  std::expected<HttpResponse, Failure> Do(const Context& ctx, const HttpExchange& req) {
    if (multi_ == nullptr) {
      return std::unexpected(Failure{Stage::kExchange, Errorf("%s %q: cannot create a curl handle",
                                                              OpName(req.method), shownOf(req))});
    }
    if (auto st = start(); !st) {
      return std::unexpected(Failure{Stage::kExchange, Errorf("%s %q: start exchange thread: %w",
                                                              OpName(req.method), shownOf(req),
                                                              st.error())});
    }
    Job job;
    job.ctx = &ctx;
    job.req = &req;
    {
      std::lock_guard<std::mutex> l(mu_);
      incoming_.push_back(&job);
    }
    curl_multi_wakeup(multi_);
    {
      // Wakes the loop when the context ends, so it gives up the wait or the
      // transfer at once. Unregistered before the job goes.
      auto reg = ctx.OnDone([this] { curl_multi_wakeup(multi_); });
      job.done.acquire();
    }
    return std::move(*job.out);
  }

 private:
  static const std::string& shownOf(const HttpExchange& req) {
    return req.display_url.empty() ? req.url : req.display_url;
  }

  Status start() {
    std::lock_guard<std::mutex> l(mu_);
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return Fail(Error(e.what()));
    }
    return {};
  }

  void loop() {
    std::vector<Job*> ended;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) break;
        for (Job* j : incoming_) waiting_.push_back(j);
        incoming_.clear();
      }
      dropEnded(ended);
      startWaiting(ended);
      // A transfer that ends hands its slot on at once: the next request is
      // sent in this same turn, before its caller is woken.
      for (;;) {
        int running = 0;
        CURLMcode rc = curl_multi_perform(multi_, &running);
        size_t before = ended.size();
        if (rc != CURLM_OK) {
          failRunning(rc, ended);
        } else {
          collect(ended);
        }
        if (ended.size() == before || startWaiting(ended) == 0) break;
      }
      for (Job* j : ended) j->done.release();
      ended.clear();
      // A new exchange and a context's end wake the wait; the bound is only
      // a safety net, long while there is nothing to do.
      const int wait_ms = waiting_.empty() && running_.empty() ? 60000 : 1000;
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // The owner is going: nobody should be waiting, but never leave one hanging.
    std::lock_guard<std::mutex> l(mu_);
    for (Job* j : incoming_) waiting_.push_back(j);
    incoming_.clear();
    for (Job* j : running_) {
      curl_multi_remove_handle(multi_, j->x.easy);
      finish(j, Fail(closedError(*j)), ended);
    }
    running_.clear();
    for (Job* j : waiting_) {
      j->out = std::unexpected(Failure{Stage::kExchange, closedError(*j)});
      ended.push_back(j);
    }
    waiting_.clear();
    for (Job* j : ended) j->done.release();
  }

  static Error closedError(const Job& j) {
    return Errorf("%s %q: the client is closing", OpName(j.req->method), shownOf(*j.req));
  }

  // Ends the waits and the transfers whose context has ended.
  void dropEnded(std::vector<Job*>& ended) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (auto err = (*it)->ctx->Err()) {
        (*it)->out = std::unexpected(Failure{Stage::kSlot, *err});
        ended.push_back(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (size_t i = 0; i < running_.size();) {
      Job* j = running_[i];
      if (!j->ctx->Done()) {
        ++i;
        continue;
      }
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      curl_multi_remove_handle(multi_, j->x.easy);
      TransferEnd end;
      end.canceled = true;
      finish(j, FinishExchange(*j->ctx, end, j->x), ended);
    }
  }

  // Gives free slots to waiting exchanges in their order; returns how many
  // transfers it started.
  size_t startWaiting(std::vector<Job*>& ended) {
    size_t started = 0;
    while (!waiting_.empty() && (slots_ <= 0 || static_cast<int64_t>(running_.size()) < slots_)) {
      Job* j = waiting_.front();
      waiting_.pop_front();
      if (auto st = CheckCurlURL(j->req->url, shownOf(*j->req)); !st) {
        j->out = std::unexpected(Failure{Stage::kAddress, st.error()});
        ended.push_back(j);
        continue;
      }
      CURL* e = takeHandle();
      if (e == nullptr) {
        j->out = std::unexpected(Failure{Stage::kExchange,
                                         Errorf("%s %q: cannot create a curl handle",
                                                OpName(j->req->method), shownOf(*j->req))});
        ended.push_back(j);
        continue;
      }
      PrepareExchange(e, share_, opts_, *j->ctx, *j->req, j->x);
      curl_easy_setopt(e, CURLOPT_PRIVATE, j);
      if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
        TransferEnd end;
        end.multi = rc;
        finish(j, FinishExchange(*j->ctx, end, j->x), ended);
        continue;
      }
      running_.push_back(j);
      ++started;
    }
    return started;
  }

  void collect(std::vector<Job*>& ended) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode result = msg->data.result;  // msg is gone once the handle is removed
      char* priv = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
      Job* j = reinterpret_cast<Job*>(priv);
      std::erase(running_, j);
      curl_multi_remove_handle(multi_, e);
      TransferEnd end;
      end.result = result;
      finish(j, FinishExchange(*j->ctx, end, j->x), ended);
    }
  }

  void failRunning(CURLMcode rc, std::vector<Job*>& ended) {
    for (Job* j : running_) {
      curl_multi_remove_handle(multi_, j->x.easy);
      TransferEnd end;
      end.multi = rc;
      finish(j, FinishExchange(*j->ctx, end, j->x), ended);
    }
    running_.clear();
  }

  // Records the outcome and takes the handle back; the caller is woken with
  // the others of this turn.
  void finish(Job* j, Result<HttpResponse> r, std::vector<Job*>& ended) {
    if (r) {
      j->out = std::move(*r);
    } else {
      j->out = std::unexpected(Failure{Stage::kExchange, r.error()});
    }
    giveBack(j->x.easy);
    ended.push_back(j);
  }

  CURL* takeHandle() {
    if (spare_.empty()) return curl_easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }

  void giveBack(CURL* e) {
    curl_easy_reset(e);
    spare_.push_back(e);
  }

  const TransportOptions opts_;
  const int64_t slots_;
  CURLM* multi_ = nullptr;
  // Outlives the easy handles, which the destructor cleans up first.
  CurlShare share_{/*tls_sessions=*/true};

  std::mutex mu_;
  std::thread thread_;        // guarded by mu_ until started
  std::deque<Job*> incoming_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_

  // The loop thread's own.
  std::deque<Job*> waiting_;
  std::vector<Job*> running_;
  std::vector<CURL*> spare_;
};

ExchangeLoop::ExchangeLoop(TransportOptions opts, int64_t slots)
    : impl_(std::make_unique<Impl>(std::move(opts), slots)) {}

ExchangeLoop::~ExchangeLoop() = default;

std::expected<HttpResponse, ExchangeLoop::Failure> ExchangeLoop::Do(const Context& ctx,
                                                                    const HttpExchange& req) {
  return impl_->Do(ctx, req);
}

}  // namespace quillery::browser
