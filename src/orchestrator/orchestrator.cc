#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/format.h"
#include "base/gate.h"
#include "base/queue.h"
#include "orchestrator/update_check.h"
#include "writer/writer.h"

namespace quillery::orchestrator {

namespace {

struct ChapterJob {
  std::string slug;
  std::string url;  // the book's, for its report
  scraper::ChapterRef ref;
};

class Impl : public Orchestrator {
 public:
  Impl(Config cfg, std::vector<std::string> checks, std::shared_ptr<scraper::NovelScraper> novel,
       std::shared_ptr<Logger> log, std::shared_ptr<Progress> progress)
      : cfg_(std::move(cfg)),
        checks_(std::move(checks)),
        novel_(std::move(novel)),
        writer_(writer::New(cfg_.StaticRoot)),
        log_(std::move(log)),
        workers_(cfg_.Workers > 0 ? cfg_.Workers : NumCPU()),
        progress_(progress ? std::move(progress) : std::make_shared<Progress>()) {}

  Status Run(const Context& ctx) override;

 private:
  // What one run shares between its tasks.
  struct RunState {
    const Context& ctx;
    Queue<ChapterJob>& work;
    // Writes the files off the workers' threads, a batch at a time.
    writer::FilePublisher& publisher;
    // Ends the run early; `stop` holds why.
    const CancelFunc& cancel;
    std::mutex mu;
    std::optional<Error> stop;
  };
  void processBook(RunState& run, const std::string& url);
  void checkBook(RunState& run, const std::string& url);
  void queueChapters(RunState& run, const std::string& url, const scraper::BookMeta& meta,
                     std::vector<scraper::ChapterRef> refs);
  void worker(RunState& run, int64_t id);
  // A write failed: a full disk stops the whole run, as every later write
  // would fail too.
  void writeFailed(RunState& run, const Error& err);
  // Runs book tasks over the URLs `next` gives (nullopt: no more), at most
  // MaxBookTasks at once, in order. Fails only when a task cannot be started.
  Status books(RunState& run, const std::function<Status(Queue<std::string>&)>& feed,
               bool check);
  Status catalogue(RunState& run);

  const Config cfg_;
  const std::vector<std::string> checks_;  // books to check; empty: a scrape
  const std::shared_ptr<scraper::NovelScraper> novel_;
  const std::shared_ptr<writer::Writer> writer_;
  const std::shared_ptr<Logger> log_;
  const int64_t workers_;
  const std::shared_ptr<Progress> progress_;
};

Status Impl::Run(const Context& ctx) {
  log_->Info("orchestrator starting", {{"source", novel_->SourceName()},
                                       {"workers", workers_},
                                       {"static_root", cfg_.StaticRoot}});
  Queue<ChapterJob> work(static_cast<size_t>(workers_ * 4));
  writer::FilePublisher publisher;
  auto [runCtx, cancel] = WithCancel(ctx);
  RunState run{runCtx, work, publisher, cancel, {}, {}};
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(workers_));
  Status st;
  for (int64_t id = 0; id < workers_ && st; ++id) {
    try {
      pool.emplace_back([this, &run, id] { worker(run, id); });
    } catch (const std::system_error& e) {
      // The workers that did start end once the queue is closed below.
      st = Fail(Errorf("orchestrator: start worker: %s", std::string(e.what())));
    }
  }

  if (!st) {
  } else if (!checks_.empty()) {
    log_->Info("checking books", {{"books", checks_.size()}});
    st = books(
        run,
        [this, &run](Queue<std::string>& out) -> Status {
          for (const auto& url : checks_) {
            if (!out.Send(run.ctx, url)) break;
          }
          return {};
        },
        true);
  } else if (!cfg_.SingleBookURL.empty()) {
    log_->Info("single-book mode", {{"url", cfg_.SingleBookURL}});
    processBook(run, cfg_.SingleBookURL);
  } else {
    st = catalogue(run);
  }

  work.Close();
  pool.clear();  // joins every worker
  // Chapters already fetched are published also after a cancellation.
  publisher.Close();
  cancel();

  if (!st) return st;
  {
    std::lock_guard lock(run.mu);
    if (run.stop) return Fail(Errorf("orchestrator: stopped: %w", *run.stop));
  }
  if (auto err = ctx.Err()) return Fail(Errorf("orchestrator: context cancelled: %w", *err));
  log_->Info("orchestrator finished");
  return {};
}

Status Impl::books(RunState& run, const std::function<Status(Queue<std::string>&)>& feed,
                   bool check) {
  // Book tasks are bounded: a fixed set of book runners takes the URLs in
  // order from a hand-off of one slot, so a new book waits while every
  // runner is busy, and memory is bounded by the runner count rather than by
  // the number of books. They start before the feed, so that a runner that
  // cannot start leaves no feed to stop.
  Queue<std::string> urls(1);
  std::vector<std::jthread> runners;
  const int64_t limit = MaxBookTasks(workers_);
  for (int64_t i = 0; i < limit; ++i) {
    try {
      runners.emplace_back([this, &run, &urls, check] {
        while (auto url = urls.Receive()) {
          if (check) {
            checkBook(run, *url);
          } else {
            processBook(run, *url);
          }
        }
      });
    } catch (const std::system_error& e) {
      urls.Close();
      return Fail(Errorf("orchestrator: start book task: %s", std::string(e.what())));
    }
  }
  Status st = feed(urls);
  urls.Close();
  runners.clear();  // waits for every book task
  return st;
}

Status Impl::catalogue(RunState& run) {
  const Context& ctx = run.ctx;
  return books(
      run,
      [&](Queue<std::string>& urls) -> Status {
        // A context of its own, to stop the crawl should its error reader
        // not start.
        auto [crawlCtx, stopCrawl] = WithCancel(ctx);
        auto stream = novel_->ScrapeCatalogue(crawlCtx);
        std::jthread errors;
        try {
          errors = std::jthread([this, errs = stream.errors] {
            while (auto err = errs->Receive()) {
              log_->Error("catalogue error", {{"err", *err}});
              progress_->catalogue_failed = true;
            }
          });
        } catch (const std::system_error& e) {
          stopCrawl();
          while (stream.items->Receive()) {
          }
          return Fail(Errorf("orchestrator: start catalogue task: %s", std::string(e.what())));
        }
        for (;;) {
          auto entry = stream.items->Receive();
          if (!entry) break;
          if (ctx.Done()) break;
          if (!urls.Send(ctx, entry->URL)) break;
        }
        // Drain the item stream so that the producer is never left blocked
        // on a full queue after we stop reading; it ends at its next step
        // anyway once the context is done.
        if (ctx.Done()) {
          while (stream.items->Receive()) {
          }
        }
        urls.Close();
        errors.join();
        stopCrawl();
        return {};
      },
      false);
}

void Impl::writeFailed(RunState& run, const Error& err) {
  if (!err.IsNoSpace()) return;
  {
    std::lock_guard lock(run.mu);
    if (run.stop) return;
    run.stop = err;
  }
  log_->Error("disk full, stopping the run", {{"err", err}});
  run.cancel();
}

void Impl::processBook(RunState& run, const std::string& url) {
  const Context& ctx = run.ctx;
  progress_->books++;
  progress_->UpdateReport(url, [](BookReport&) {});
  auto meta = novel_->ScrapeMetadata(ctx, url);
  if (!meta) {
    log_->Error("metadata scrape failed", {{"url", url}, {"err", meta.error()}});
    if (!ctx.Done()) {
      progress_->books_failed++;
      progress_->UpdateReport(url, [&](BookReport& r) { r.Error = meta.error().message(); });
    }
    return;
  }
  if (!writer::SlugAllowed(meta->Slug)) {
    // A name the library cannot hold as a book, or one it uses itself.
    log_->Warn("book skipped: unusable slug", {{"url", url}, {"slug", meta->Slug}});
    progress_->books_failed++;
    progress_->UpdateReport(url, [&](BookReport& r) { r.Error = "unusable slug"; });
    return;
  }
  progress_->UpdateReport(url, [&](BookReport& r) {
    r.Slug = meta->Slug;
    r.Title = meta->Title;
  });
  // Handed over before any chapter of the book, so it is on the disk no
  // later than they are.
  writer_->PublishMetadata(
      run.publisher, *meta, [this, &run, slug = meta->Slug, title = meta->Title](Status st) {
        if (!st) {
          log_->Error("metadata write failed", {{"slug", slug}, {"err", st.error()}});
          writeFailed(run, st.error());
        } else {
          log_->Info("metadata saved", {{"slug", slug}, {"title", title}});
        }
      });
  auto [refs, err] = novel_->WalkChapterList(ctx, url, {meta->TotalChapters, 0});
  if (err) {
    log_->Error("chapter list scrape failed", {{"slug", meta->Slug}, {"err", *err}});
    if (!ctx.Done()) {
      progress_->books_failed++;
      progress_->UpdateReport(url, [&](BookReport& r) { r.Error = err->message(); });
    }
    return;
  }
  // Only a scrape, not an update check, which fetches no more than the
  // chapters can need. When queueing the chapters will wait for the workers,
  // the cover is taken meanwhile on a thread of its own: it may need the
  // image library started, which takes longer than the last chapters do,
  // and would otherwise end the run late.
  std::jthread cover;
  if (cfg_.OnBook && refs.size() > run.work.Capacity()) {
    try {
      cover = std::jthread([this, &ctx, m = *meta] {
        if (!ctx.Done()) cfg_.OnBook(ctx, m);
      });
    } catch (const std::system_error&) {
      // Taken after the chapters are queued, as for a short book.
    }
  }
  const bool cover_started = cover.joinable();
  queueChapters(run, url, *meta, std::move(refs));
  if (!cover_started && cfg_.OnBook && !ctx.Done()) cfg_.OnBook(ctx, *meta);
}

void Impl::checkBook(RunState& run, const std::string& url) {
  const Context& ctx = run.ctx;
  if (ctx.Done()) return;
  progress_->books++;
  progress_->UpdateReport(url, [](BookReport&) {});
  auto meta = novel_->ScrapeMetadata(ctx, url);
  if (!meta) {
    log_->Error("metadata scrape failed", {{"url", url}, {"err", meta.error()}});
    if (!ctx.Done()) {
      progress_->books_failed++;
      progress_->UpdateReport(url, [&](BookReport& r) { r.Error = meta.error().message(); });
    }
    return;
  }
  progress_->UpdateReport(url, [&](BookReport& r) {
    r.Slug = meta->Slug;
    r.Title = meta->Title;
  });
  // The stored ranking is the ranking walk's; a book page has none.
  auto stored = writer_->ReadMetadata(meta->Slug);
  if (stored && *stored && meta->Ranking == 0) meta->Ranking = (*stored)->Ranking;
  const bool changed = !stored || !*stored || !(**stored == *meta);

  auto local = writer_->ListChapters(meta->Slug);
  const int64_t on_disk = static_cast<int64_t>(local.size());
  const int64_t missing = FirstMissingChapter(local);
  const int64_t total = meta->TotalChapters;
  std::vector<scraper::ChapterRef> refs;
  if (total > 0 && total <= on_disk && missing > on_disk) {
    log_->Info("book unchanged", {{"slug", meta->Slug}, {"chapters", on_disk}});
  } else {
    auto [walked, err] = novel_->WalkChapterList(ctx, url, {total, missing});
    if (err) {
      // The library stays as it was: not even the metadata is written.
      log_->Error("chapter list scrape failed", {{"slug", meta->Slug}, {"err", *err}});
      if (!ctx.Done()) {
        progress_->books_failed++;
        progress_->UpdateReport(url, [&](BookReport& r) { r.Error = err->message(); });
      }
      return;
    }
    refs = std::move(walked);
  }
  if (changed) {
    writer_->PublishMetadata(
        run.publisher, *meta, [this, &run, slug = meta->Slug, title = meta->Title](Status st) {
          if (!st) {
            log_->Error("metadata write failed", {{"slug", slug}, {"err", st.error()}});
            writeFailed(run, st.error());
          } else {
            log_->Info("metadata saved", {{"slug", slug}, {"title", title}});
          }
        });
  }
  queueChapters(run, url, *meta, std::move(refs));
}

void Impl::queueChapters(RunState& run, const std::string& url, const scraper::BookMeta& meta,
                         std::vector<scraper::ChapterRef> refs) {
  log_->Info("chapter list fetched", {{"slug", meta.Slug}, {"chapters", refs.size()}});
  progress_->listed += static_cast<int64_t>(refs.size());
  for (auto& ref : refs) {
    if (!run.work.Send(run.ctx, ChapterJob{meta.Slug, url, std::move(ref)})) return;
    progress_->queued++;
  }
}

void Impl::worker(RunState& run, int64_t id) {
  const Context& ctx = run.ctx;
  for (;;) {
    auto job = run.work.Receive();
    if (!job) return;
    if (ctx.Done()) return;
    const int64_t number = job->ref.Number;
    if (writer_->ChapterExists(job->slug, job->ref)) {
      log_->Debug("chapter already exists, skipping", {{"book", job->slug}, {"chapter", number}});
      progress_->skipped++;
      continue;
    }
    auto chapter = novel_->ScrapeChapterText(ctx, job->ref);
    if (!chapter) {
      if (ctx.Done()) return;
      log_->Error("chapter scrape failed", {{"book", job->slug},
                                            {"chapter", number},
                                            {"url", job->ref.URL},
                                            {"err", chapter.error()}});
      progress_->failed++;
      progress_->UpdateReport(job->url, [](BookReport& r) { r.Failed++; });
      continue;
    }
    // The worker goes back to fetching; the outcome is logged once the file
    // is durable under its name.
    writer_->PublishChapter(
        run.publisher, job->slug, *chapter,
        [this, &run, slug = job->slug, url = job->url, number, id](Status st) {
          if (!st) {
            log_->Error("chapter write failed",
                        {{"book", slug}, {"chapter", number}, {"err", st.error()}});
            progress_->failed++;
            progress_->UpdateReport(url, [](BookReport& r) { r.Failed++; });
            writeFailed(run, st.error());
            return;
          }
          log_->Info("chapter saved", {{"book", slug}, {"chapter", number}, {"worker", id}});
          progress_->saved++;
          progress_->UpdateReport(url, [number](BookReport& r) { r.Saved.push_back(number); });
        });
  }
}

}  // namespace

std::vector<BookReport> Progress::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

void Progress::UpdateReport(const std::string& url,
                            const std::function<void(BookReport&)>& change) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = by_url_.try_emplace(url, reports_.size());
  if (fresh) reports_.push_back(BookReport{url, "", "", "", {}, 0});
  change(reports_[it->second]);
}

int64_t MaxBookTasks(int64_t workers) { return std::max<int64_t>(4, workers * 2); }

std::unique_ptr<Orchestrator> New(Config cfg, std::shared_ptr<scraper::NovelScraper> novel,
                                  std::shared_ptr<Logger> log,
                                  std::shared_ptr<Progress> progress) {
  return std::make_unique<Impl>(std::move(cfg), std::vector<std::string>{}, std::move(novel),
                                std::move(log), std::move(progress));
}

std::unique_ptr<Orchestrator> NewCheck(Config cfg, std::vector<std::string> book_ur_ls,
                                       std::shared_ptr<scraper::NovelScraper> novel,
                                       std::shared_ptr<Logger> log,
                                       std::shared_ptr<Progress> progress) {
  return std::make_unique<Impl>(std::move(cfg), std::move(book_ur_ls), std::move(novel),
                                std::move(log), std::move(progress));
}

}  // namespace quillery::orchestrator
