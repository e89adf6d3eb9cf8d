// One scrape into the library: of one book, or of the whole catalogue, with a
// fixed pool of chapter workers fed by a bounded chapter queue. Workers hand
// the files to one writer::FilePublisher per run, which makes them durable in
// batches, so a worker goes back to fetching at once; "metadata saved" and
// "chapter saved" are logged once a file is durable under its name.
//
// Run may be called from any thread; an Orchestrator is not changed by Run and
// may be shared, but each scrape normally builds its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "scraper/novel.h"

namespace quillery::orchestrator {

struct Config {
  int64_t Workers = 0;        // 0 or less: the number of logical processors
  std::string StaticRoot;     // the library root
  std::string SingleBookURL;  // empty: a catalogue scrape
  // Called once a scraped book's chapter list is known (its directory is on
  // the disk by then), e.g. to fetch its cover; none when empty. On the
  // book's task after its chapters are queued, or, for a book with more
  // chapters than the workers' queue holds, on a thread of its own while
  // they are queued; the book's task ends after it either way. May run for
  // several books at once.
  std::function<void(const Context& ctx, const scraper::BookMeta& meta)> OnBook = {};
};

// What became of one book in a run.
struct BookReport {
  std::string URL;
  std::string Slug;   // empty when the book page could not be read
  std::string Title;
  std::string Error;  // empty: the book page and its chapter list were read
  std::vector<int64_t> Saved;  // chapters written in this run, in the order they became durable
  int64_t Failed = 0;          // chapters whose fetch or write failed
};

// Counters a caller may watch while a scrape runs (the terminal progress line).
struct Progress {
  std::atomic<int64_t> listed{0};   // chapters in the chapter lists fetched so far
  std::atomic<int64_t> queued{0};   // chapter jobs put into the queue
  std::atomic<int64_t> saved{0};    // chapters fetched and durable on disk
  std::atomic<int64_t> skipped{0};  // chapters already on disk
  std::atomic<int64_t> failed{0};   // chapters whose fetch or write failed
  std::atomic<int64_t> books{0};         // books started
  std::atomic<int64_t> books_failed{0};  // books whose page or chapter list could not be read
  std::atomic<bool> catalogue_failed{false};  // the catalogue walk ended with an error

  // One report per book started, in the order they were started.
  std::vector<BookReport> Reports() const;
  // Changes the report of the book at `url`, made on first use.
  void UpdateReport(const std::string& url, const std::function<void(BookReport&)>& change);

 private:
  mutable std::mutex mu_;
  std::vector<BookReport> reports_;
  std::unordered_map<std::string, size_t> by_url_;
};

// How many book tasks of a catalogue scrape may be alive at once, for a given
// worker count: twice the workers, at least 4. Entries are still started in
// catalogue order; a new book waits for a running one to end.
int64_t MaxBookTasks(int64_t workers);

class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  // Performs the whole scrape. Failures of single books or chapters are only
  // logged and counted in the progress; the error is "orchestrator: context
  // cancelled: %w" when the context had ended by the time every task
  // finished. A full disk ends the run at once: no further chapter is
  // fetched and the error is "orchestrator: stopped: %w" with the failed
  // write's error (IsNoSpace()).
  virtual Status Run(const Context& ctx) = 0;
};

// Does no input or output.
// `progress` may be null.
std::unique_ptr<Orchestrator> New(Config cfg, std::shared_ptr<scraper::NovelScraper> novel,
                                  std::shared_ptr<Logger> log,
                                  std::shared_ptr<Progress> progress = nullptr);

// A check of these books of the library (cfg.SingleBookURL is not used): a
// check reads the book page and stops there when its chapter count is no
// greater than the chapters on disk and none of them is missing; otherwise
// it reads only the list pages that can hold the chapters not on disk, then
// fetches those. Metadata is written only when it changed, and only once
// the chapter list was read, so a failed check leaves the book as it was.
std::unique_ptr<Orchestrator> NewCheck(Config cfg, std::vector<std::string> book_ur_ls,
                                       std::shared_ptr<scraper::NovelScraper> novel,
                                       std::shared_ptr<Logger> log,
                                       std::shared_ptr<Progress> progress = nullptr);

}  // namespace quillery::orchestrator
