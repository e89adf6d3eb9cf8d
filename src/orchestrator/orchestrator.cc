#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/format.h"
#include "base/gate.h"
#include "base/queue.h"
#include "writer/writer.h"

namespace quillery::orchestrator {

namespace {

struct ChapterJob {
  std::string slug;
  scraper::ChapterRef ref;
};

class Impl : public Orchestrator {
 public:
  Impl(Config cfg, std::shared_ptr<scraper::NovelScraper> novel, std::shared_ptr<Logger> log,
       std::shared_ptr<Progress> progress)
      : cfg_(std::move(cfg)),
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
  };
  void processBook(RunState& run, const std::string& url);
  void worker(RunState& run, int64_t id);
  // Fails only when a task cannot be started.
  Status catalogue(RunState& run);

  const Config cfg_;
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
  RunState run{ctx, work, publisher};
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

  if (!st) return st;
  if (auto err = ctx.Err()) return Fail(Errorf("orchestrator: context cancelled: %w", *err));
  log_->Info("orchestrator finished");
  return {};
}

Status Impl::catalogue(RunState& run) {
  const Context& ctx = run.ctx;
  // Book tasks are bounded: a fixed set of book runners takes the entries
  // in catalogue order from a hand-off of one slot, so a new book waits
  // while every runner is busy, and memory is bounded by the runner count
  // rather than by the size of the catalogue. They start before the crawl,
  // so that a runner that cannot start leaves no crawl to stop.
  Queue<std::string> books(1);
  std::vector<std::jthread> runners;
  const int64_t limit = MaxBookTasks(workers_);
  for (int64_t i = 0; i < limit; ++i) {
    try {
      runners.emplace_back([this, &run, &books] {
        while (auto url = books.Receive()) processBook(run, *url);
      });
    } catch (const std::system_error& e) {
      books.Close();
      return Fail(Errorf("orchestrator: start book task: %s", std::string(e.what())));
    }
  }

  // A context of its own, to stop the crawl should its error reader not start.
  auto [crawlCtx, stopCrawl] = WithCancel(ctx);
  auto stream = novel_->ScrapeCatalogue(crawlCtx);
  std::jthread errors;
  try {
    errors = std::jthread([this, errs = stream.errors] {
      while (auto err = errs->Receive()) log_->Error("catalogue error", {{"err", *err}});
    });
  } catch (const std::system_error& e) {
    stopCrawl();
    while (stream.items->Receive()) {
    }
    books.Close();
    return Fail(Errorf("orchestrator: start catalogue task: %s", std::string(e.what())));
  }
  for (;;) {
    auto entry = stream.items->Receive();
    if (!entry) break;
    if (ctx.Done()) break;
    if (!books.Send(ctx, entry->URL)) break;
  }
  books.Close();
  // Drain the item stream so that the producer is never left blocked on a
  // full queue after we stop reading; it ends at its next step anyway once the
  // context is done.
  if (ctx.Done()) {
    while (stream.items->Receive()) {
    }
  }
  runners.clear();  // waits for every book task
  errors.join();
  stopCrawl();
  return {};
}

void Impl::processBook(RunState& run, const std::string& url) {
  const Context& ctx = run.ctx;
  auto meta = novel_->ScrapeMetadata(ctx, url);
  if (!meta) {
    log_->Error("metadata scrape failed", {{"url", url}, {"err", meta.error()}});
    return;
  }
  // Handed over before any chapter of the book, so it is on the disk no
  // later than they are.
  writer_->PublishMetadata(
      run.publisher, *meta, [this, slug = meta->Slug, title = meta->Title](Status st) {
        if (!st) {
          log_->Error("metadata write failed", {{"slug", slug}, {"err", st.error()}});
        } else {
          log_->Info("metadata saved", {{"slug", slug}, {"title", title}});
        }
      });
  auto [refs, err] = novel_->ScrapeChapterList(ctx, url);
  if (err) {
    log_->Error("chapter list scrape failed", {{"slug", meta->Slug}, {"err", *err}});
    return;
  }
  log_->Info("chapter list fetched", {{"slug", meta->Slug}, {"chapters", refs.size()}});
  progress_->listed += static_cast<int64_t>(refs.size());
  for (auto& ref : refs) {
    if (!run.work.Send(ctx, ChapterJob{meta->Slug, std::move(ref)})) return;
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
      log_->Error("chapter scrape failed", {{"book", job->slug},
                                            {"chapter", number},
                                            {"url", job->ref.URL},
                                            {"err", chapter.error()}});
      progress_->failed++;
      continue;
    }
    // The worker goes back to fetching; the outcome is logged once the file
    // is durable under its name.
    writer_->PublishChapter(
        run.publisher, job->slug, *chapter, [this, slug = job->slug, number, id](Status st) {
          if (!st) {
            log_->Error("chapter write failed",
                        {{"book", slug}, {"chapter", number}, {"err", st.error()}});
            progress_->failed++;
            return;
          }
          log_->Info("chapter saved", {{"book", slug}, {"chapter", number}, {"worker", id}});
          progress_->saved++;
        });
  }
}

}  // namespace

int64_t MaxBookTasks(int64_t workers) { return std::max<int64_t>(4, workers * 2); }

std::unique_ptr<Orchestrator> New(Config cfg, std::shared_ptr<scraper::NovelScraper> novel,
                                  std::shared_ptr<Logger> log,
                                  std::shared_ptr<Progress> progress) {
  return std::make_unique<Impl>(std::move(cfg), std::move(novel), std::move(log),
                                std::move(progress));
}

}  // namespace quillery::orchestrator
