// The pieces of the ranking pages that need no server: the page-number rows,
// the cards of a display page, the browser's copy of the whole ranking, the
// refresh pill and the refresh job's time limit. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "writer/writer.h"

namespace quillery::server {

// One entry of a page-number row; Num 0 is a gap, shown as "…".
struct pageNum {
  int64_t Num = 0;

  bool operator==(const pageNum&) const = default;
};

// One card of a display page: a ranking row and whether the library holds
// the book.
struct rankingViewItem : writer::RankingItem {
  bool Local = false;
};

// Books on one display page of the ranking.
inline constexpr int64_t kRankingPageSize = 20;

// Pages 1 and 2, total - 1 and total, and current - 2 to current + 2 (when
// current is above 0), each within 1..total, ascending, with a gap before a
// number more than one above the one before it. Empty below 1 page.
std::vector<pageNum> rankingPageNums(int64_t total, int64_t current);

// One card per item, in order, Local when its slug is in local, its cover
// an address on quillery (RankingCoverAddress) or none.
std::vector<rankingViewItem> toRankingViewItems(const std::vector<writer::RankingItem>& items,
                                                const std::set<std::string>& local,
                                                std::string_view source_url);

// The whole ranking for the page's filter: a compact JSON array of the
// ranking rows' objects, each with "local" added and its "cover" an address
// on quillery (or left out); "<", ">" and "&" are escaped, so the text can
// stand inside a script element.
std::string RankingItemsJSON(const std::vector<writer::RankingItem>& items,
                             const std::set<std::string>& local, std::string_view source_url);

// The refresh pill: amber, polling GET /ui/ranking/status every 3 s, msg
// escaped. Every caller passes the state "running"; it has no other form.
std::string rankingStatusHTML(std::string_view state, std::string_view msg);

// A refresh job's time limit: 90 s a page when more than one page is asked
// for, else (one page, or no limit) 120 s. Counts above 10,000,000 pages
// (28 years) get the limit of 10,000,000, so the deadline cannot overflow.
Clock::duration RankingRefreshLimit(int64_t pages);

// "Mar 5, 2025 at 14:07" in the server's local time zone.
std::string FormatCachedAt(std::chrono::system_clock::time_point t);

}  // namespace quillery::server
