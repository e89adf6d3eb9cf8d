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
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "scraper/novel.h"

namespace quillery::orchestrator {

struct Config {
  int64_t Workers = 0;        // 0 or less: the number of logical processors
  std::string StaticRoot;     // the library root
  std::string SingleBookURL;  // empty: a catalogue scrape
};

// Counters a caller may watch while a scrape runs (the terminal progress line).
struct Progress {
  std::atomic<int64_t> listed{0};   // chapters in the chapter lists fetched so far
  std::atomic<int64_t> queued{0};   // chapter jobs put into the queue
  std::atomic<int64_t> saved{0};    // chapters fetched and durable on disk
  std::atomic<int64_t> skipped{0};  // chapters already on disk
  std::atomic<int64_t> failed{0};   // chapters whose fetch or write failed
};

// How many book tasks of a catalogue scrape may be alive at once, for a given
// worker count: twice the workers, at least 4. Entries are still started in
// catalogue order; a new book waits for a running one to end.
int64_t MaxBookTasks(int64_t workers);

class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  // Performs the whole scrape. Failures of single books or chapters are only
  // logged; the error is "orchestrator: context cancelled: %w" when the
  // context had ended by the time every task finished.
  virtual Status Run(const Context& ctx) = 0;
};

// Does no input or output.
// `progress` may be null.
std::unique_ptr<Orchestrator> New(Config cfg, std::shared_ptr<scraper::NovelScraper> novel,
                                  std::shared_ptr<Logger> log,
                                  std::shared_ptr<Progress> progress = nullptr);

}  // namespace quillery::orchestrator
