// One scrape into the library: of one book, or of the whole catalogue, with a
// fixed pool of chapter workers fed by a bounded chapter queue.
//
// Run may be called from any thread; an Orchestrator is not changed by Run and
// may be shared, but each scrape normally builds its own.
#pragma once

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

class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  // Performs the whole scrape. Failures of single books or chapters are only
  // logged; the error is "orchestrator: context cancelled: %w" when the
  // context had ended by the time every task finished.
  virtual Status Run(const Context& ctx) = 0;
};

// Does no input or output.
std::unique_ptr<Orchestrator> New(Config cfg, std::shared_ptr<scraper::NovelScraper> novel,
                                  std::shared_ptr<Logger> log);

}  // namespace quillery::orchestrator
