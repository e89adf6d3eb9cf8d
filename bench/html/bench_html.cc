// Throughput of the chapter path (parse, find "#content", convert to
// Markdown) on generated pages of 20 KB, 200 KB and 2 MB, of the conversion
// alone, and of finding the cards of a 100-card listing page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scraper/htmlutil/htmlutil.h"
#include "scraper/htmlutil/markdown.h"

namespace {

using quillery::htmlutil::Node;
using quillery::htmlutil::Selector;

// The chrome of a site page: head with styles and scripts, navigation, a
// sidebar, a footer and trailing scripts.
std::string pageHead() {
  std::string s =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Chapter 12 - The Long Road | Novel Site</title>"
      "<link rel=\"stylesheet\" href=\"/static/css/app.css?v=3\">"
      "<style>body{margin:0;font-family:serif}.chapter-content p{line-height:1.6}</style>"
      "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}"
      "gtag('js',new Date());</script></head><body class=\"theme-light\">"
      "<header class=\"site-header\"><nav class=\"nav\"><ul>";
  for (int i = 0; i < 12; i++) {
    s += "<li class=\"nav-item\"><a href=\"/genre/" + std::to_string(i) + "\">Genre " +
         std::to_string(i) + "</a></li>";
  }
  // The main and body elements stay open here; pageTail closes them, so the two belong around the
  // same page body.
  s += "</ul></nav></header><main id=\"chapter-page\"><div class=\"chapter-header\">"
       "<h1 class=\"chapter-title\">Chapter 12: The Long Road</h1>"
       "<a rel=\"prev\" href=\"/book/x/chapter-11\">Prev</a>"
       "<a rel=\"next\" href=\"/book/x/chapter-13\">Next</a></div>";
  return s;
}

std::string pageTail() {
  std::string s = "<aside class=\"sidebar\"><h3>Popular</h3><ul>";
  for (int i = 0; i < 10; i++) {
    s += "<li><a href=\"/book/b" + std::to_string(i) + "\"><img src=\"/c/" + std::to_string(i) +
         ".jpg\" alt=\"\"> Book " + std::to_string(i) + "</a></li>";
  }
  s += "</ul></aside></main><footer class=\"footer\"><p>&copy; 2026 Novel Site</p></footer>"
       "<script src=\"/static/js/app.js\"></script>"
       "<script>document.querySelectorAll('.ad').forEach(function(e){e.remove()});</script>"
       "</body></html>";
  return s;
}

// A chapter page whose whole size is about `bytes`.
std::string chapterPage(size_t bytes) {
  // The draw below is next() % 20, so the list must keep at least 20 entries. The entities give
  // the parser character references to decode amid the prose.
  static const char* kWords[] = {"the", "road", "wound", "north", "through", "hills", "and",
                                 "Lin", "Feng", "walked", "without", "rest", "&mdash;", "while",
                                 "rain", "fell", "on", "ancient", "stones", "&quot;Why?&quot;"};
  std::string head = pageHead();
  std::string tail = pageTail();
  std::string body = "<div id=\"content\" class=\"chapter-content\">\n";
  // A fixed seed makes the page for a given size the same in every run, so timings stay
  // comparable. The unsigned arithmetic wraps by definition, and next() returns higher bits of the
  // state, 0 to 32767, because the low bits of such a generator repeat after short periods.
  unsigned seed = 7;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  int para = 0;
  // The size is checked before each paragraph is added, so the page ends at or a little above the
  // target, by no more than the last paragraph, a possible ad block and the closing tag.
  while (head.size() + body.size() + tail.size() < bytes) {
    body += "  <p>";
    // Gives 30 to 89 words a paragraph.
    int words = 30 + static_cast<int>(next() % 60);
    for (int w = 0; w < words; w++) {
      if (w > 0) body += ' ';
      // One word in 40 on average falls to each of em, strong and a link, so about 3 in 40 carry
      // inline markup and the rest are plain.
      unsigned r = next() % 40;
      const char* word = kWords[next() % 20];
      if (r == 0) {
        body += "<em>" + std::string(word) + "</em>";
      } else if (r == 1) {
        body += "<strong>" + std::string(word) + "</strong>";
      } else if (r == 2) {
        body += "<a href=\"/glossary\">" + std::string(word) + "</a>";
      } else {
        body += word;
      }
    }
    body += ".</p>\n";
    // After paragraphs 25, 50 and so on comes markup that holds no prose: a script, a comment and
    // a paragraph of bare line breaks.
    if (++para % 25 == 0) {
      body += "  <div class=\"ad\"><script>loadAd('slot-" + std::to_string(para) +
              "')</script><!-- ad --></div>\n  <p><br><br></p>\n";
    }
  }
  body += "</div>\n";
  return head + body + tail;
}

// Builds a page with the given number of li.novel-item cards inside the same chrome as the chapter
// page. Each card has one link, whose href is what the full listing benchmark extracts.
std::string listingPage(int cards) {
  std::string s = pageHead() + "<ul class=\"novel-list\">";
  for (int i = 0; i < cards; i++) {
    std::string n = std::to_string(i);
    s += "<li class=\"novel-item\"><a href=\"/book/novel-" + n + "\" title=\"Novel " + n +
         "\"><figure class=\"novel-cover\"><img class=\"lazy\" data-src=\"/covers/" + n +
         ".jpg\" alt=\"Novel " + n + "\"></figure><h4 class=\"novel-title text2row\">Novel " + n +
         "</h4></a><div class=\"novel-stats\"><span><i class=\"icon-book\"></i> " + n +
         "00 Chapters</span><span class=\"status\">Ongoing</span></div></li>";
  }
  return s + "</ul>" + pageTail();
}

// Times parse, search and conversion together. The page is generated once, before the loop, so its
// cost stays out of the result.
void BM_Chapter(benchmark::State& state) {
  const std::string page = chapterPage(static_cast<size_t>(state.range(0)));
  const Selector content{"", "", "content", "", false};
  size_t md_bytes = 0;
  for (auto _ : state) {
    auto doc = quillery::htmlutil::ParseHTML(page);
    if (!doc) {
      // After SkipWithError the loop has to be left by hand, hence the return.
      state.SkipWithError("parse failed");
      return;
    }
    std::optional<Node> node = quillery::htmlutil::FindFirst(doc->root(), content);
    if (!node) {
      state.SkipWithError("no #content");
      return;
    }
    std::string md = quillery::htmlutil::NodeToMarkdown(*node);
    md_bytes = md.size();
    benchmark::DoNotOptimize(md);
  }
  // The rate counts the whole page, chrome included, not just the content element, since all of it
  // is parsed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["md_bytes"] = static_cast<double>(md_bytes);
}
BENCHMARK(BM_Chapter)->Arg(20 << 10)->Arg(200 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// The conversion alone, on a page parsed once.
void BM_ChapterConvert(benchmark::State& state) {
  const std::string page = chapterPage(static_cast<size_t>(state.range(0)));
  auto doc = quillery::htmlutil::ParseHTML(page);
  // A failed parse also yields an empty node, so the one check below covers both failures, and it
  // reports both as "no #content".
  std::optional<Node> node =
      doc ? quillery::htmlutil::FindFirst(doc->root(), Selector{"", "", "content", "", false})
          : std::nullopt;
  if (!node) {
    state.SkipWithError("no #content");
    return;
  }
  for (auto _ : state) {
    std::string md = quillery::htmlutil::NodeToMarkdown(*node);
    benchmark::DoNotOptimize(md);
  }
  // Counts the whole page although just the content is converted, so this rate can be set against
  // BM_Chapter's for the same size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ChapterConvert)->Arg(20 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// The tag alone would not do: the listing page has 12 li in the navigation and 10 in the sidebar
// beside its 100 cards, 122 in all, and the class picks out the cards.
const Selector kCard{"li", "novel-item", "", "", true};

// Times the search alone, on a document parsed once before the loop.
void BM_ListingFindAll(benchmark::State& state) {
  const std::string page = listingPage(100);
  auto doc = quillery::htmlutil::ParseHTML(page);
  if (!doc) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::vector<Node> cards = quillery::htmlutil::FindAll(doc->root(), kCard);
    // A search that matched too much or too little would give a meaningless time, so a wrong count
    // ends the benchmark with an error.
    if (cards.size() != 100) {
      state.SkipWithError("wrong card count");
      return;
    }
    benchmark::DoNotOptimize(cards);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ListingFindAll)->Unit(benchmark::kMicrosecond);

// The whole listing path: parse, find the cards, read each card's link.
void BM_ListingParseFindAll(benchmark::State& state) {
  const std::string page = listingPage(100);
  for (auto _ : state) {
    auto doc = quillery::htmlutil::ParseHTML(page);
    if (!doc) {
      state.SkipWithError("parse failed");
      return;
    }
    std::vector<Node> cards = quillery::htmlutil::FindAll(doc->root(), kCard);
    // One lookup per card, each starting from the card's own node, adds 100 small searches to
    // every iteration.
    for (const Node& card : cards) {
      benchmark::DoNotOptimize(
          quillery::htmlutil::ExtractFirst(card, Selector{"a", "", "", "href", false}));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ListingParseFindAll)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace; the benchmarks above
// registered themselves during static initialization.
BENCHMARK_MAIN();
