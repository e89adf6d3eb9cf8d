// The ranking pages' pure pieces: the pagination's page numbers, a
// refresh's time limit, the refresh pill, and the items the view and the
// browser's copy of the ranking are built from.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "server/ui_ranking.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using writer::RankingItem;

// Reduces the entries to their numbers so a case can be written as a plain list; 0 stands for a
// gap between pages.
std::vector<int64_t> nums(const std::vector<pageNum>& v) {
  std::vector<int64_t> out;
  for (const auto& p : v) out.push_back(p.Num);
  return out;
}

// The wanted lists hold the first two pages, the last two, and the current page with two on each
// side, cut to 1..total. For 100 and 50 that is 1, 2, 48 to 52, 99 and 100, with a 0 at each jump.
// A single missing page gets a 0 as well: 10 and 5 leave out 8. The INT64_MAX case checks that
// adding to the current page does not overflow.
TEST(RankingPieces, PageNums) {
  struct Case {
    int64_t total, current;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {0, 0, {}},
      {-3, 1, {}},
      {1, 1, {1}},
      {1, 0, {1}},
      {2, 0, {1, 2}},
      {3, 0, {1, 2, 3}},
      {3, 3, {1, 2, 3}},
      {10, 5, {1, 2, 3, 4, 5, 6, 7, 0, 9, 10}},
      {10, 1, {1, 2, 3, 0, 9, 10}},
      {10, 10, {1, 2, 0, 8, 9, 10}},
      {100, 0, {1, 2, 0, 99, 100}},
      {100, 50, {1, 2, 0, 48, 49, 50, 51, 52, 0, 99, 100}},
      {7, 4, {1, 2, 3, 4, 5, 6, 7}},
      // A current page far past the end adds nothing.
      {5, 40, {1, 2, 0, 4, 5}},
      {INT64_MAX, INT64_MAX, {1, 2, 0, INT64_MAX - 2, INT64_MAX - 1, INT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nums(rankingPageNums(c.total, c.current)), c.want) << c.total << " " << c.current;
  }
}

// The limit is 90 seconds a page with a floor of 120: one page would give 90 and is raised, two
// give 180, 99 give 8910. Zero and negative counts get the floor, and from ten million pages on
// the limit stays at 900,000,000 seconds.
TEST(RankingPieces, RefreshLimit) {
  struct Case {
    int64_t pages;
    Clock::duration want;
  };
  const Case cases[] = {
      {0, 120s},
      {-5, 120s},
      {1, 120s},
      {2, 180s},
      {99, 8910s},
      {10'000'000, 900'000'000s},
      {INT64_MAX, 900'000'000s},
  };
  for (const auto& c : cases) EXPECT_EQ(RankingRefreshLimit(c.pages), c.want) << c.pages;
  // The largest limit still makes a deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), RankingRefreshLimit(INT64_MAX));
  EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h);
  cancel();
}

// The running pill asks the status route again every 3 seconds and replaces itself with the
// answer. The message is escaped as text, quotes included.
TEST(RankingPieces, Pill) {
  EXPECT_EQ(
      rankingStatusHTML("running", "Fetching <ranks> & \"more\"…"),
      "<div class=\"flex items-center text-sm px-3 py-2 rounded-lg border text-amber-300 "
      "bg-amber-950 border-amber-800\" data-hx-get=\"/ui/ranking/status\" data-hx-trigger=\"every "
      "3s\" data-hx-target=\"this\" data-hx-swap=\"outerHTML\"><span class=\"inline-block w-2 h-2 "
      "rounded-full bg-amber-400 animate-pulse mr-2\"></span>Fetching &lt;ranks&gt; "
      "&amp; &#34;more&#34;…</div>");
}

TEST(RankingPieces, ViewItemsAndJSON) {
  std::vector<RankingItem> items = {
      {1, "a", "A </script><script>x()</script> & b", "Au", "", "Ongoing", {"G1"}, "https://s/a"},
      {2, "b", "B", "", "", "", {}, ""},
  };
  // "zzz" is in the library but not in the ranking, so it adds no item.
  auto view = toRankingViewItems(items, {"b", "zzz"}, "https://s");
  ASSERT_EQ(view.size(), 2u);
  EXPECT_FALSE(view[0].Local);
  EXPECT_TRUE(view[1].Local);
  EXPECT_EQ(static_cast<const RankingItem&>(view[0]), items[0]);

  std::string json = RankingItemsJSON(items, {"b"}, "https://s");
  EXPECT_EQ(json,
            "[{\"rank\":1,\"slug\":\"a\",\"title\":\"A \\u003c/script\\u003e\\u003cscript\\u003e"
            "x()\\u003c/script\\u003e \\u0026 b\",\"author\":\"Au\",\"status\":\"Ongoing\","
            "\"genres\":[\"G1\"],\"source_url\":\"https://s/a\",\"local\":false},"
            "{\"rank\":2,\"slug\":\"b\",\"title\":\"B\",\"local\":true}]");
  EXPECT_EQ(RankingItemsJSON({}, {}, "https://s"), "[]");
}

}  // namespace
}  // namespace quillery::server
