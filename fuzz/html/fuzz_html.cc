// Feeds arbitrary bytes through parsing, selector search and Markdown
// conversion, and checks what must hold for any page: every element is found
// by a selector made of its own tag, first class and id, and the Markdown
// never holds a run of three line feeds nor white space at its ends.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "scraper/htmlutil/htmlutil.h"
#include "scraper/htmlutil/markdown.h"

using quillery::htmlutil::Node;
using quillery::htmlutil::Selector;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 kMultiBlank(R"(\n(\s*\n){2,})", RE2::Latin1);
  auto doc = quillery::htmlutil::ParseHTML(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  Node root = doc->root();
  std::vector<Node> all = quillery::htmlutil::FindAll(root, Selector{});
  for (const Node& n : all) {
    Selector own;
    own.Tag = std::string(n.tag());
    own.ID = std::string(n.attr("id").value_or(""));
    auto fields = quillery::SplitFields(n.attr("class").value_or(""));
    if (!fields.empty()) own.Class = std::string(fields.front());
    check(quillery::htmlutil::selectorMatches(n, own));
    check(quillery::htmlutil::FindFirst(n, own) == n);
    (void)quillery::htmlutil::ExtractText(n, Selector{"", "", "", "href", false});
  }
  (void)quillery::htmlutil::textContent(root);
  if (!all.empty()) {
    std::string md = quillery::htmlutil::NodeToMarkdown(all.front());
    check(!RE2::PartialMatch(md, kMultiBlank));
    check(quillery::TrimSpace(md).size() == md.size());
  }
  return 0;
}
