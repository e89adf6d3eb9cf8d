#include "browser/exchange_loop.h"

#include <curl/curl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "browser/curl_exchange.h"
#include "browser/http_exchange.h"

namespace quillery::browser {

namespace {

// Tells the caller that its exchange came back. std::binary_semaphore in
// libstdc++ 12 spins and yields the processor several times before it
// sleeps, a dozen system calls and context switches for every page on a busy
// machine; this sleeps at once and costs the loop one wake. The wake may
// reach the word after its owner has returned, which the kernel allows.
class Done {
 public:
  void Release() {
    set_.store(1, std::memory_order_release);
    syscall(SYS_futex, &set_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Acquire() {
    while (set_.load(std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &set_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<int> set_{0};
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
};

// One caller's exchange, on the caller's stack while it waits. The caller
// sets the handle up before handing the job over and reads the answer after
// it comes back, so the loop thread does only the transfers.
struct Job {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  std::optional<Error> bad_address;  // reported once the job has a slot
  // Set by the loop before it wakes the caller.
  std::optional<Error> no_slot;  // the context ended while it waited
  TransferEnd end;
  Done done;
};

}  // namespace

class ExchangeLoop::Impl {
 public:
  Impl(TransportOptions opts, int64_t slots)
      : opts_(std::move(opts)), slots_(slots), idle_slots_(slots) {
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
    curl_multi_cleanup(multi_);
  }

  std::expected<HttpResponse, Failure> Do(const Context& ctx, const HttpExchange& req) {
    const std::string& shown = req.display_url.empty() ? req.url : req.display_url;
    // Declared before the handle that points at it, so it outlives it.
    Exchange x;
    ThreadHandles handle;
    if (multi_ == nullptr || handle.easy() == nullptr) {
      return std::unexpected(Failure{
          Stage::kExchange, Errorf("%s %q: cannot create a curl handle", OpName(req.method), shown)});
    }
    if (auto st = start(); !st) {
      return std::unexpected(Failure{Stage::kExchange, Errorf("%s %q: start exchange thread: %w",
                                                              OpName(req.method), shown,
                                                              st.error())});
    }
    Job job;
    job.ctx = &ctx;
    job.easy = handle.easy();
    if (auto st = CheckCurlURL(req.url, shown); !st) {
      job.bad_address = st.error();
    } else {
      PrepareExchange(job.easy, share_, opts_, ctx, req, x);
    }
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      incoming_.push_back(&job);
      // While every slot is taken the loop picks the job up when a transfer
      // ends, which wakes it anyway; waking it now too would cost it a turn
      // per page for nothing.
      wake = slots_ <= 0 || idle_slots_ > 0;
      if (wake) --idle_slots_;
    }
    if (wake) curl_multi_wakeup(multi_);
    {
      // Wakes the loop when the context ends, so it gives up the wait or the
      // transfer at once. Unregistered before the job goes.
      auto reg = ctx.OnDone([this] { curl_multi_wakeup(multi_); });
      job.done.Acquire();
    }
    if (job.no_slot) return std::unexpected(Failure{Stage::kSlot, *job.no_slot});
    if (job.bad_address) return std::unexpected(Failure{Stage::kAddress, *job.bad_address});
    auto resp = FinishExchange(ctx, job.end, x);
    if (!resp) return std::unexpected(Failure{Stage::kExchange, resp.error()});
    return std::move(*resp);
  }

 private:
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
      if (!takeIncoming()) break;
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
        if (ended.size() == before) break;
        // Exchanges handed over while every slot was taken came without a
        // wake; they are here by now.
        if (!takeIncoming()) break;
        if (startWaiting(ended) == 0) break;
      }
      for (Job* j : ended) j->done.Release();
      ended.clear();
      {
        // What the next exchanges find: a wake is needed only while a slot
        // is free for them.
        std::lock_guard<std::mutex> l(mu_);
        if (!incoming_.empty()) continue;
        idle_slots_ = slots_ - static_cast<int64_t>(running_.size() + waiting_.size());
      }
      // A new exchange and a context's end wake the wait; the bound is only
      // a safety net, long while there is nothing to do.
      const int wait_ms = waiting_.empty() && running_.empty() ? 60000 : 1000;
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // The owner is going: nobody should be waiting, but never leave one hanging.
    std::lock_guard<std::mutex> l(mu_);
    for (Job* j : incoming_) waiting_.push_back(j);
    incoming_.clear();
    failRunning(CURLM_BAD_HANDLE, ended);
    for (Job* j : waiting_) {
      j->end.multi = CURLM_BAD_HANDLE;
      ended.push_back(j);
    }
    waiting_.clear();
    for (Job* j : ended) j->done.Release();
  }

  // Moves the exchanges handed over into the waiting line; false once the
  // loop is to stop.
  bool takeIncoming() {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return false;
    for (Job* j : incoming_) waiting_.push_back(j);
    incoming_.clear();
    return true;
  }

  // Ends the waits and the transfers whose context has ended.
  void dropEnded(std::vector<Job*>& ended) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (auto err = (*it)->ctx->Err()) {
        (*it)->no_slot = *err;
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
      curl_multi_remove_handle(multi_, j->easy);
      j->end.canceled = true;
      ended.push_back(j);
    }
  }

  // Gives free slots to waiting exchanges in their order; returns how many
  // transfers it started.
  size_t startWaiting(std::vector<Job*>& ended) {
    size_t started = 0;
    while (!waiting_.empty() && (slots_ <= 0 || static_cast<int64_t>(running_.size()) < slots_)) {
      Job* j = waiting_.front();
      waiting_.pop_front();
      if (j->bad_address) {
        ended.push_back(j);
        continue;
      }
      curl_easy_setopt(j->easy, CURLOPT_PRIVATE, j);
      if (CURLMcode rc = curl_multi_add_handle(multi_, j->easy); rc != CURLM_OK) {
        j->end.multi = rc;
        ended.push_back(j);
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
      j->end.result = result;
      ended.push_back(j);
    }
  }

  void failRunning(CURLMcode rc, std::vector<Job*>& ended) {
    for (Job* j : running_) {
      curl_multi_remove_handle(multi_, j->easy);
      j->end.multi = rc;
      ended.push_back(j);
    }
    running_.clear();
  }

  const TransportOptions opts_;
  const int64_t slots_;
  CURLM* multi_ = nullptr;
  CurlShare share_{/*tls_sessions=*/true};

  std::mutex mu_;
  std::thread thread_;         // guarded by mu_ until started
  std::deque<Job*> incoming_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  // Slots free for new exchanges as the loop last looked, less the exchanges
  // handed over since with a wake; guarded by mu_.
  int64_t idle_slots_;

  // The loop thread's own.
  std::deque<Job*> waiting_;
  std::vector<Job*> running_;
};

ExchangeLoop::ExchangeLoop(TransportOptions opts, int64_t slots)
    : impl_(std::make_unique<Impl>(std::move(opts), slots)) {}

ExchangeLoop::~ExchangeLoop() = default;

std::expected<HttpResponse, ExchangeLoop::Failure> ExchangeLoop::Do(const Context& ctx,
                                                                    const HttpExchange& req) {
  return impl_->Do(ctx, req);
}

}  // namespace quillery::browser
