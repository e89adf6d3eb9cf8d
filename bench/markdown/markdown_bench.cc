// Renders a 20 KB chapter with the reader's renderer (md) and, as the peer,
// with cmark-gfm's stock HTML renderer (same parser options, the table
// extension attached), and prints the ratio. Parsing alone is timed too, to
// show how much of either is the parser's.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <string>

#include "ratio.h"
#include "markdown/markdown.h"

namespace {

// Shared by both cmark benchmarks, so they do the same parsing work: smart punctuation, and
// replacement of invalid UTF-8.
constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;

// A chapter file of about `bytes`: a heading line and paragraphs of prose
// with dialogue, apostrophes, dashes, ellipses, emphasis and the odd scene
// break, as the library stores them.
std::string chapter(size_t bytes) {
  // Straight quotes, double and triple hyphens and "..." give smart punctuation work to do. The
  // draw uses std::size, so pieces can be added freely, though that changes the generated text.
  static const char* kPieces[] = {
      "the",       "road",       "wound",    "north",      "through",  "hills",  "and",  "Lin",
      "Feng's",    "companions", "walked",   "without",    "rest --",  "while",  "rain", "fell...",
      "on",        "ancient",    "stones",   "\"Why?\"",   "*slowly*", "**Qi**", "it's", "'enough'",
      "<<Sword>>", "---",        "couldn't", "\"We go,\"", "he",       "said."};
  std::string s = "# 12 Chapter 12: The Long Road 3 years ago\n\n";
  unsigned seed = 7;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  int para = 0;
  while (s.size() < bytes) {
    int words = 20 + static_cast<int>(next() % 60);
    for (int w = 0; w < words; w++) {
      if (w > 0) s += ' ';
      s += kPieces[next() % std::size(kPieces)];
    }
    s += ".\n\n";
    // The blank line written just above matters: directly under a paragraph, "---" would turn that
    // paragraph into a heading instead of making a scene break.
    if (++para % 30 == 0) s += "---\n\n";
  }
  return s;
}

// Built on first use and then shared, so every benchmark reads the same bytes.
const std::string& input() {
  static const std::string kIn = chapter(20 << 10);
  return kIn;
}

cmark_syntax_extension* tableExtension() {
  static cmark_syntax_extension* ext = [] {
    // Registration has to come before the lookup, which finds only registered extensions. The
    // static initializer runs both once.
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return ext;
}

void BM_Markdown(benchmark::State& state) {
  const std::string& in = input();
  // Argument 1 selects the XHTML renderer, 0 the plain one.
  const auto& m = state.range(0) ? quillery::markdown::MdXHTML() : quillery::markdown::Md();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (!m.Convert(in, &out)) state.SkipWithError("convert failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["in_bytes"] = static_cast<double>(in.size());
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
// The argument name becomes part of the benchmark's name, as in "BM_Markdown/xhtml:0", which main
// uses to look up its time.
BENCHMARK(BM_Markdown)->ArgName("xhtml")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CmarkStock(benchmark::State& state) {
  const std::string& in = input();
  size_t bytes = 0;
  for (auto _ : state) {
    cmark_parser* p = cmark_parser_new(kParseOptions);
    // The extension must be attached before the text is fed, or tables would not be recognized.
    cmark_parser_attach_syntax_extension(p, tableExtension());
    cmark_parser_feed(p, in.data(), in.size());
    cmark_node* doc = cmark_parser_finish(p);
    // The extension list belongs to the parser, so the parser is freed after rendering. The HTML
    // buffer is the caller's to free.
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
    bytes = std::char_traits<char>::length(html);
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CmarkStock)->Unit(benchmark::kMicrosecond);

// The same steps as BM_CmarkStock without the rendering, so the difference between the two times
// is roughly the cost of the stock renderer.
void BM_CmarkParseOnly(benchmark::State& state) {
  const std::string& in = input();
  for (auto _ : state) {
    cmark_parser* p = cmark_parser_new(kParseOptions);
    cmark_parser_attach_syntax_extension(p, tableExtension());
    cmark_parser_feed(p, in.data(), in.size());
    cmark_node* doc = cmark_parser_finish(p);
    benchmark::DoNotOptimize(doc);
    cmark_node_free(doc);
    cmark_parser_free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CmarkParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Both variants are set against the same peer; a ratio below 1 means ours took less time. The
  // names must match the registered ones exactly, and a pair with a benchmark that was filtered
  // out prints nothing.
  return quillery::bench::RunWithRatios(
      argc, argv,
      {{"BM_Markdown/xhtml:0", "BM_CmarkStock"}, {"BM_Markdown/xhtml:1", "BM_CmarkStock"}});
}
