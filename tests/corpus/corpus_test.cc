// Every page of the corpus, converted to Markdown and rendered by the
// reader, shows the same blocks as the page: the same text, block by block,
// in blocks of the same kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/blocks.h"
#include "scraper/htmlutil/htmlutil.h"
#include "scraper/htmlutil/markdown.h"
#include "server/speech_text.h"

namespace quillery::corpus {
namespace {

namespace fs = std::filesystem;

struct Page {
  std::string name;
  std::string html;
};

std::vector<Page> corpus() {
  std::vector<Page> pages;
  for (const auto& e : fs::directory_iterator(std::string(QUILLERY_SOURCE_DIR) + "/tests/corpus/chapters")) {
    if (e.path().extension() != ".html") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    pages.push_back({e.path().filename().string(), ss.str()});
  }
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
  return pages;
}

std::string markdownOf(const std::string& html) {
  auto doc = htmlutil::ParseHTML(html);
  if (!doc) return "";
  auto content = htmlutil::FindFirst(doc->root(), htmlutil::Selector{"", "", "content", "", false});
  return content ? htmlutil::NodeToMarkdown(*content) : "";
}

TEST(CorpusTest, EveryPageReadsAsOnTheSite) {
  std::vector<Page> pages = corpus();
  ASSERT_GE(pages.size(), 50u);
  size_t agree = 0;
  for (const Page& p : pages) {
    std::vector<Block> want = PageBlocks(p.html);
    ASSERT_FALSE(want.empty()) << p.name << " has no #content blocks";
    std::string md = markdownOf(p.html);
    std::vector<Block> got = ReaderBlocks(md);
    if (got == want) {
      ++agree;
      continue;
    }
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    ADD_FAILURE() << p.name << ": block " << i << " differs\n--- page\n"
                  << Describe(want) << "--- reader\n"
                  << Describe(got) << "--- markdown\n"
                  << md;
  }
  EXPECT_EQ(agree, pages.size()) << agree << " of " << pages.size() << " pages agree";
}

std::string withoutUnderscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// The speech text of every page holds the text of every block, in order:
// table cells, list items, quotes and code included, escapes gone. (Speech
// drops the underscores inside words, so they are left out on both sides.)
TEST(CorpusTest, SpeechTextReadsEveryBlock) {
  for (const Page& p : corpus()) {
    std::string speech = withoutUnderscores(Normalise(server::stripMarkdown(markdownOf(p.html))));
    size_t at = 0;
    for (const Block& b : PageBlocks(p.html)) {
      std::string text = withoutUnderscores(b.text);
      size_t found = speech.find(text, at);
      if (found == std::string::npos) {
        ADD_FAILURE() << p.name << ": the speech text lacks, after offset " << at << ", the " << b.kind
                      << " block \"" << b.text << "\"\n--- speech\n" << speech;
        break;
      }
      at = found + text.size();
    }
  }
}

// The corpus holds what it is meant to test: every structure, nested, and
// every character that Markdown could take for markup.
TEST(CorpusTest, CoversEveryStructureAndMarkupCharacter) {
  std::vector<Page> pages = corpus();
  std::map<std::string, int> kinds;
  std::string text;
  for (const Page& p : pages) {
    for (const Block& b : PageBlocks(p.html)) {
      kinds[b.kind]++;
      text += b.text;
    }
  }
  for (const char* k : {"paragraph", "heading", "list", "quote", "code", "table"}) {
    EXPECT_GE(kinds[k], 5) << k;
  }
  for (char c : std::string("<>&*_#`|[]\\-+=~")) {
    EXPECT_NE(text.find(c), std::string::npos) << "no '" << c << "' in the corpus text";
  }
  std::string all;
  for (const Page& p : pages) all += p.html;
  const char* nested[] = {"</li></ul></li>", "<blockquote><blockquote>", "<ol start=", "<a href=\"http",
                          "<a href=\"mailto:", "<img ", "<thead>", "<pre>", "<caption>"};
  auto compact = all;
  compact.erase(std::remove_if(compact.begin(), compact.end(),
                               [](char c) { return c == '\n' || c == ' ' || c == '\t'; }),
                compact.end());
  for (const char* n : nested) {
    std::string key(n);
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    EXPECT_NE(compact.find(key), std::string::npos) << n;
  }
}

// The comparison itself notices what the old conversion lost: glued table
// cells, a dropped system message, a list run into one paragraph.
TEST(CorpusTest, ComparisonSeesLostStructure) {
  const std::string page =
      "<div id=content><table><tr><th>Stat</th><th>Value</th></tr></table>"
      "<p>&lt;Skill Acquired&gt;</p><ul><li>a</li><li>b</li></ul></div>";
  std::vector<Block> want = PageBlocks(page);
  EXPECT_EQ(Describe(want), "table: Stat\ntable: Value\nparagraph: <Skill Acquired>\nlist: a\nlist: b\n");
  EXPECT_NE(ReaderBlocks("StatValue\n\n<Skill Acquired>\n\na\nb\n"), want);
  EXPECT_EQ(ReaderBlocks(markdownOf(page)), want);
}

}  // namespace
}  // namespace quillery::corpus
