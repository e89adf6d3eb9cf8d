// Covers of the ranking's books, served by quillery so that the reader's
// browser never asks the source site for them. A book in the library shows
// its own kept thumbnail; any other book's cover is fetched once from the
// source site (and from nowhere else) through the cover fetch, which refuses
// private addresses and bodies over its limit, and kept as a small JPEG
// thumbnail under <root>/_ranking_cache/covers/.
//
// Thread-safe. Requests for one cover share a single fetch; a failed fetch
// is remembered for CoverStore::kRetryAfter.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "server/covers.h"
#include "writer/writer.h"

namespace quillery::server {

// The page address of a ranking card's cover: the library's thumbnail for a
// local book with a cover, else the ranking cover route; "" when the item
// names no cover or one that is not on the source site.
std::string RankingCoverAddress(const writer::RankingItem& item, bool local,
                                std::string_view source_url);

// The item's cover as an absolute address on the source site (its host, or
// a subdomain of it), or "" when it names none or one elsewhere.
std::string SourceCoverURL(const writer::RankingItem& item, std::string_view source_url);

class RankingCovers {
 public:
  // The most kept covers; past it the oldest go.
  static constexpr size_t kMaxKept = 2000;

  // root: the library's; the covers are kept under its ranking data.
  RankingCovers(const std::string& root, CoverStore::Fetch fetch, std::shared_ptr<Logger> log);

  // The kept JPEG thumbnail of the cover at url (an address SourceCoverURL
  // gave), fetched and kept first; nullopt when it cannot be had.
  std::optional<std::string> Get(const Context& ctx, const std::string& slug, const std::string& url);

 private:
  std::string keptPath(const std::string& slug, const std::string& url) const;
  void prune();

  const std::string dir_;
  const CoverStore::Fetch fetch_;
  const std::shared_ptr<Logger> log_;
  std::mutex mu_;  // guards in_flight_ and failed_
  std::condition_variable done_;
  std::set<std::string> in_flight_;  // kept paths being fetched
  std::map<std::string, std::chrono::steady_clock::time_point> failed_;  // kept path -> when
};

}  // namespace quillery::server
