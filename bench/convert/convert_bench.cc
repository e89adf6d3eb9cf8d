// Chapter pages to Markdown, quillery against turndown with its GFM plugin
// (bench/convert/turndown.mjs, run by node in the same run), on the chapter
// corpus (tests/corpus/chapters). For each tool: throughput of parsing a
// page, finding its #content element and converting it, and how much of
// what the page shows the reader shows of the Markdown: pages whose blocks
// all agree (text and kind, as the corpus test compares them) and blocks
// that agree (the longest common run of blocks, over all pages).
//
//   build/bench/convert/convert_bench [rounds]     (after: cd bench/convert && npm ci)
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/blocks.h"
#include "scraper/htmlutil/htmlutil.h"
#include "scraper/htmlutil/markdown.h"

namespace {

namespace fs = std::filesystem;
using quillery::corpus::Block;

struct Page {
  std::string name;
  std::string path;
  std::string html;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string convert(const std::string& html) {
  auto doc = quillery::htmlutil::ParseHTML(html);
  if (!doc) return "";
  auto content = quillery::htmlutil::FindFirst(doc->root(),
                                               quillery::htmlutil::Selector{"", "", "content", "", false});
  return content ? quillery::htmlutil::NodeToMarkdown(*content) : "";
}

// Blocks of want that got shows in the same order (longest common subsequence).
size_t commonBlocks(const std::vector<Block>& want, const std::vector<Block>& got) {
  std::vector<size_t> row(got.size() + 1, 0), prev(got.size() + 1, 0);
  for (size_t i = 1; i <= want.size(); ++i) {
    for (size_t j = 1; j <= got.size(); ++j) {
      row[j] = want[i - 1] == got[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
    std::swap(row, prev);
  }
  return prev[got.size()];
}

struct Agreement {
  size_t pages = 0;
  size_t blocks = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (rounds <= 0) rounds = 40;
  const std::string source = QUILLERY_SOURCE_DIR;
  std::vector<Page> pages;
  for (const auto& e : fs::directory_iterator(source + "/tests/corpus/chapters")) {
    if (e.path().extension() == ".html") {
      pages.push_back({e.path().filename().string(), e.path().string(), readFile(e.path().string())});
    }
  }
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
  if (pages.empty()) {
    std::fprintf(stderr, "no pages in tests/corpus/chapters\n");
    return 1;
  }
  size_t bytes = 0;
  for (const Page& p : pages) bytes += p.html.size();

  // quillery: one untimed round, then the timed ones.
  std::vector<std::string> ours;
  for (const Page& p : pages) ours.push_back(convert(p.html));
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Page& p : pages) sink += convert(p.html).size();
  }
  double our_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // turndown, in the same run.
  std::string out = (fs::temp_directory_path() / ("convert_bench_" + std::to_string(getpid()) + ".json")).string();
  std::string cmd = "node '" + source + "/bench/convert/turndown.mjs' " + std::to_string(rounds) + " '" + out + "'";
  for (const Page& p : pages) cmd += " '" + p.path + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the turndown run failed (cd bench/convert && npm ci)\n");
    return 1;
  }
  nlohmann::json peer = nlohmann::json::parse(readFile(out));
  fs::remove(out);
  double peer_seconds = peer["seconds"].get<double>();

  Agreement a_ours, a_peer;
  size_t total_blocks = 0;
  std::string disagreeing_ours, disagreeing_peer;
  for (size_t i = 0; i < pages.size(); ++i) {
    std::vector<Block> want = quillery::corpus::PageBlocks(pages[i].html);
    total_blocks += want.size();
    std::vector<Block> got = quillery::corpus::ReaderBlocks(ours[i]);
    std::vector<Block> theirs =
        quillery::corpus::ReaderBlocks(peer["markdown"].value(pages[i].name, std::string()));
    if (got == want) {
      a_ours.pages++;
    } else {
      disagreeing_ours += " " + pages[i].name;
    }
    if (theirs == want) {
      a_peer.pages++;
    } else {
      disagreeing_peer += " " + pages[i].name;
    }
    a_ours.blocks += commonBlocks(want, got);
    a_peer.blocks += commonBlocks(want, theirs);
  }

  double mb = static_cast<double>(bytes) * rounds / 1e6;
  std::printf("%zu pages, %zu bytes, %zu blocks; %d timed rounds (sink %zu)\n\n", pages.size(), bytes,
              total_blocks, rounds, sink);
  std::printf("%-22s %12s %14s %16s\n", "tool", "MB/s", "pages agree", "blocks agree");
  auto line = [&](const char* name, double seconds, const Agreement& a) {
    std::printf("%-22s %12.2f %8zu/%-5zu %9.1f%%\n", name, mb / seconds, a.pages, pages.size(),
                100.0 * static_cast<double>(a.blocks) / static_cast<double>(total_blocks));
  };
  line("quillery", our_seconds, a_ours);
  line("turndown + gfm (node)", peer_seconds, a_peer);
  std::printf("\nthroughput ratio quillery / turndown: %.2f\n", peer_seconds / our_seconds);
  if (!disagreeing_ours.empty()) std::printf("quillery disagrees on:%s\n", disagreeing_ours.c_str());
  if (!disagreeing_peer.empty()) std::printf("turndown disagrees on:%s\n", disagreeing_peer.c_str());
  return 0;
}
