// The reading interface's pure pieces: kept reader pages by their file's
// stamp, voice names, a chapter's heading and neighbours, and the scrape pill
// in each of its states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/scrape_pill.h"
#include "server/ui_reader.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A kept reader page is found by its file's stamp only while the stamp and
// the listing are the ones recorded; a hit by text records a new stamp.
TEST(ReaderFunctions, KeptPagesByStamp) {
  ReaderPages pages;
  // The two lists are equal in content, both empty, but are separate objects. The changed-listing
  // case below still misses, so a listing counts by its identity and not by what it holds.
  auto listing = std::make_shared<const std::vector<writer::ChapterInfo>>();
  auto other_listing = std::make_shared<const std::vector<writer::ChapterInfo>>();
  auto page = std::make_shared<const ReaderPages::Page>(ReaderPages::Page{"htmx", "page"});
  writer::FileStamp s{1, 2, 30, 40, 50};
  // Each copy differs from s in one field, the inode or the change time, and that alone must make
  // the lookup miss.
  writer::FileStamp replaced = s;
  replaced.inode = 3;
  writer::FileStamp rewritten = s;
  rewritten.ctime_ns = 51;

  // Without a stamp the page can be found only through the text value 99; the Find below matches
  // on it and records s, which the table then relies on.
  pages.Keep("b", 7, listing, 99, std::nullopt, page);
  EXPECT_EQ(pages.FindByStamp("b", 7, listing, s), nullptr) << "no stamp recorded";
  EXPECT_EQ(pages.Find("b", 7, listing, 99, s), page);
  struct Case {
    const char* name;
    std::string slug;
    int64_t n;
    std::shared_ptr<const std::vector<writer::ChapterInfo>> listing;
    writer::FileStamp stamp;
    bool hit;
  };
  const Case cases[] = {
      {"the recorded stamp", "b", 7, listing, s, true},
      {"a replaced file", "b", 7, listing, replaced, false},
      {"a file written to", "b", 7, listing, rewritten, false},
      {"a changed listing", "b", 7, other_listing, s, false},
      {"another chapter", "b", 8, listing, s, false},
      {"another book", "c", 7, listing, s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages.FindByStamp(c.slug, c.n, c.listing, c.stamp) == page, c.hit) << c.name;
  }
  // The text read again matches: the new stamp takes the old one's place.
  EXPECT_EQ(pages.Find("b", 7, listing, 99, rewritten), page);
  EXPECT_EQ(pages.FindByStamp("b", 7, listing, rewritten), page);
  // A page holds one stamp at a time, so recording the new one makes the old one miss.
  EXPECT_EQ(pages.FindByStamp("b", 7, listing, s), nullptr);
  // Other text under a stamp found before is not this page.
  EXPECT_EQ(pages.Find("b", 7, listing, 98, s), nullptr);
}

// The limit lies about three seconds before now: a change 2999999999 ns old is not settled, one
// 3000000001 ns old is. A change time ahead of now counts as unsettled too.
TEST(ReaderFunctions, StampSettled) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000000));
  // The first factor is 64 bits wide because the product, 10^15, does not fit in a 32-bit int.
  const int64_t now_ns = int64_t{1000000} * 1000000000;
  struct Case {
    int64_t changed_ns;
    bool settled;
  };
  const Case cases[] = {
      {now_ns, false},
      {now_ns - 2999999999, false},
      {now_ns - 3000000001, true},
      {now_ns - int64_t{3600} * 1000000000, true},
      {now_ns + 1000000000, false},  // a clock set back
  };
  for (const auto& c : cases) {
    writer::FileStamp s;
    s.ctime_ns = c.changed_ns;
    EXPECT_EQ(StampSettled(s, now), c.settled) << c.changed_ns;
  }
}

// The first letter picks the language, the second male or female, and the part after the
// underscore is capitalised. The unchanged rows each break that form: an unknown first letter, an
// unknown second letter, a hyphen for the underscore, nothing after it, no such prefix at all.
TEST(ReaderFunctions, VoiceName) {
  struct Case {
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"af_heart", "Heart (American English, female)"},
      {"bm_george", "George (British English, male)"},
      {"zf_xiaoxiao", "Xiaoxiao (Mandarin Chinese, female)"},
      {"pm_alex", "Alex (Brazilian Portuguese, male)"},
      {"jf_gongitsune", "Gongitsune (Japanese, female)"},
      // Not of Kokoro's form: as it is.
      {"qf_anna", "qf_anna"},
      {"ax_bob", "ax_bob"},
      {"af-bella", "af-bella"},
      {"af_", "af_"},
      {"custom", "custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(VoiceName(c.id), c.name) << c.id;
  // Every offered voice reads as a name.
  for (const auto& v : kokoroVoices()) EXPECT_NE(VoiceName(v), v);
}

// The first line that is not blank wins, heading or not, trimmed and without a leading "# ". If
// there is none, the fallback "Chapter 5" is returned. Blank lines use up pieces too, so in the
// last row the final piece keeps its newline and "more".
TEST(ReaderFunctions, FirstHeading) {
  struct Case {
    const char* md;
    const char* want;
  };
  const Case cases[] = {
      {"# 12 Chapter 12: Fire 3 days ago\n\ntext", "12 Chapter 12: Fire 3 days ago"},
      {"\n  \n\t# Title  \nrest", "Title"},
      {"Plain first line\n# Later", "Plain first line"},
      {"#NoSpace", "#NoSpace"},
      {"", "Chapter 5"},
      {" \n\n \t\n", "Chapter 5"},
      // The twentieth piece holds the rest of the text.
      {"\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nlast\nmore", "last\nmore"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(firstHeading(k.md, "Chapter 5"), k.want) << k.md;
  }
}

// Neighbours come from the list and not from counting, so after 2 comes 5. 0 means no neighbour;
// chapter 3, which is not listed, gets 0 on both sides although 2 and 5 surround it.
TEST(ReaderFunctions, AdjacentChapters) {
  std::vector<writer::ChapterInfo> list = {{1, "", ""}, {2, "", ""}, {5, "", ""}, {9, "", ""}};
  struct Case {
    int64_t n, prev, next;
  };
  const Case cases[] = {{1, 0, 2}, {2, 1, 5}, {5, 2, 9}, {9, 5, 0}, {3, 0, 0}};
  for (const auto& k : cases) {
    auto a = adjacentChapters(list, k.n);
    EXPECT_EQ(a.prev, k.prev) << k.n;
    EXPECT_EQ(a.next, k.next) << k.n;
  }
  EXPECT_EQ(adjacentChapters({}, 1).next, 0);
}

TEST(ScrapePill, Forms) {
  // The full comparison pins the polling: each second the pill asks for /ui/scrape/status and is
  // replaced by the answer. The message mixes angle brackets, an ampersand and both quotes to
  // check their escaping.
  EXPECT_EQ(scrapeStatusHTML("running", "Scraping <a> & 'b' \"c\"…"),
            "<div class=\"scrape-pill flex flex-wrap items-center gap-x-1 text-sm px-3 py-2 "
            "rounded-lg border text-amber-300 bg-amber-950 border-amber-800\" "
            "data-state=\"running\" role=\"status\" data-hx-get=\"/ui/scrape/status\" "
            "data-hx-trigger=\"every 1s\" data-hx-target=\"this\" data-hx-swap=\"outerHTML\"><span "
            "class=\"inline-block w-2 h-2 rounded-full bg-amber-400 animate-pulse mr-1\" "
            "aria-hidden=\"true\"></span><span class=\"min-w-0 break-words\">Scraping &lt;a&gt; "
            "&amp; &#39;b&#39; &#34;c&#34;…</span><button type=\"button\" "
            "data-hx-post=\"/ui/scrape/cancel\" data-hx-target=\"closest .scrape-pill\" "
            "data-hx-swap=\"outerHTML\" class=\"ml-auto rounded border border-amber-700 px-2 "
            "py-0.5 text-xs font-semibold hover:bg-amber-900\">Cancel</button></div>");
  // A finished job links to its book with an ordinary swapping link.
  std::string done = scrapeStatusHTML("done", "ok", "/books/a%20b?x=<", "Open <A>");
  EXPECT_THAT(done, HasSubstr("text-green-300 bg-green-950"));
  EXPECT_THAT(done, HasSubstr("<a href=\"/books/a%20b?x=&lt;\" data-hx-get=\"/books/a%20b?x=&lt;\" "
                              "data-hx-target=\"#main-content\""));
  EXPECT_THAT(done, HasSubstr(">Open &lt;A&gt;</a>"));
  // The link has its own data-hx-get, so the missing trigger is what shows that a finished pill
  // does not poll.
  EXPECT_THAT(done, Not(HasSubstr("data-hx-trigger")));
  struct Case {
    const char* state;
    const char* colours;
    const char* role;
  };
  // State names match by exact case: "Running" gets the same red alert as "error".
  for (const Case& k : {Case{"busy", "text-yellow-300 bg-yellow-950", "status"},
                        Case{"done", "text-green-300 bg-green-950", "status"},
                        Case{"Running", "text-red-300 bg-red-950", "alert"},
                        Case{"error", "text-red-300 bg-red-950", "alert"}}) {
    std::string pill = scrapeStatusHTML(k.state, "x");
    EXPECT_THAT(pill, HasSubstr(k.colours)) << k.state;
    EXPECT_THAT(pill, HasSubstr(std::string("role=\"") + k.role + "\"")) << k.state;
    // No link is passed here, so data-hx-get must not appear at all.
    EXPECT_THAT(pill, Not(HasSubstr("data-hx-get"))) << k.state;
    EXPECT_THAT(pill, Not(HasSubstr("Cancel"))) << k.state;
  }
}

}  // namespace
}  // namespace quillery::server
