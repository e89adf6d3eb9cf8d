#include "orchestrator/orchestrator.h"

#include <algorithm>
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
  void ProcessBook(const Context& ctx, Queue<ChapterJob>& work, const std::string& url);
  void Worker(const Context& ctx, Queue<ChapterJob>& work, int64_t id);
  void Catalogue(const Context& ctx, Queue<ChapterJob>& work);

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
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(workers_));
  for (int64_t id = 0; id < workers_; ++id) {
    pool.emplace_back([this, &ctx, &work, id] { Worker(ctx, work, id); });
  }

  if (!cfg_.SingleBookURL.empty()) {
    log_->Info("single-book mode", {{"url", cfg_.SingleBookURL}});
    ProcessBook(ctx, work, cfg_.SingleBookURL);
  } else {
    Catalogue(ctx, work);
  }

  work.Close();
  pool.clear();  // joins every worker

  if (auto err = ctx.Err()) return Fail(Errorf("orchestrator: context cancelled: %w", *err));
  log_->Info("orchestrator finished");
  return {};
}

void Impl::Catalogue(const Context& ctx, Queue<ChapterJob>& work) {
  auto stream = novel_->ScrapeCatalogue(ctx);
  std::jthread errors([this, errs = stream.errors] {
    while (auto err = errs->Receive()) log_->Error("catalogue error", {{"err", *err}});
  });

  // Book tasks are bounded: a fixed set of book runners takes the entries
  // in catalogue order from a hand-off of one slot, so a new book waits
  // while every runner is busy, and memory is bounded by the runner count
  // rather than by the size of the catalogue.
  Queue<std::string> books(1);
  std::vector<std::jthread> runners;
  const int64_t limit = MaxBookTasks(workers_);
  for (int64_t i = 0; i < limit; ++i) {
    runners.emplace_back([this, &ctx, &work, &books] {
      while (auto url = books.Receive()) ProcessBook(ctx, work, *url);
    });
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
}

void Impl::ProcessBook(const Context& ctx, Queue<ChapterJob>& work, const std::string& url) {
  auto meta = novel_->ScrapeMetadata(ctx, url);
  if (!meta) {
    log_->Error("metadata scrape failed", {{"url", url}, {"err", meta.error()}});
    return;
  }
  if (auto st = writer_->WriteMetadata(*meta); !st) {
    log_->Error("metadata write failed", {{"slug", meta->Slug}, {"err", st.error()}});
  } else {
    log_->Info("metadata saved", {{"slug", meta->Slug}, {"title", meta->Title}});
  }
  auto [refs, err] = novel_->ScrapeChapterList(ctx, url);
  if (err) {
    log_->Error("chapter list scrape failed", {{"slug", meta->Slug}, {"err", *err}});
    return;
  }
  log_->Info("chapter list fetched", {{"slug", meta->Slug}, {"chapters", refs.size()}});
  for (auto& ref : refs) {
    if (!work.Send(ctx, ChapterJob{meta->Slug, std::move(ref)})) return;
    progress_->queued++;
  }
}

void Impl::Worker(const Context& ctx, Queue<ChapterJob>& work, int64_t id) {
  for (;;) {
    auto job = work.Receive();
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
    if (auto st = writer_->WriteChapter(job->slug, *chapter); !st) {
      log_->Error("chapter write failed",
                  {{"book", job->slug}, {"chapter", number}, {"err", st.error()}});
      progress_->failed++;
      continue;
    }
    log_->Info("chapter saved", {{"book", job->slug}, {"chapter", number}, {"worker", id}});
    progress_->saved++;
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
