/*
 * Turns an HTML tree into a flat list of text blocks, each with a kind, so that two renderings of
 * a chapter can be compared. One depth-first walk gathers text in a buffer and cuts it when it
 * enters and when it leaves a boundary tag, while a stack of kinds tells what the cut text is.
 * Markdown is first rendered to HTML and then takes the same walk as a stored page. A failure
 * there comes back as a single "error" block, a kind the walk itself never gives.
 */
#include "corpus/blocks.h"

#include <utility>

#include "scraper/htmlutil/htmlutil.h"
#include "markdown/markdown.h"

namespace quillery::corpus {

namespace {

using htmlutil::Node;
using htmlutil::NodeKind;

bool isBoundary(std::string_view tag) {
  static constexpr std::string_view kTags[] = {
      "p",     "div",   "h1",      "h2",      "h3",     "h4",      "h5",     "h6",
      "li",    "ul",    "ol",      "blockquote", "pre", "table",   "thead",  "tbody",
      "tfoot", "tr",    "td",      "th",      "caption", "hr",     "br",     "section",
      "article", "header", "footer", "main",  "body",   "html",    "dl",     "dt",
      "dd",    "figure", "figcaption", "aside", "nav"};
  for (std::string_view t : kTags) {
    if (t == tag) return true;
  }
  return false;
}

// An empty result means that the tag keeps the kind around it: a p inside an li still yields a
// "list" block.
std::string_view kindOf(std::string_view tag) {
  if (tag == "pre") return "code";
  if (tag == "td" || tag == "th") return "table";
  if (tag == "caption") return "paragraph";
  if (tag == "li") return "list";
  if (tag == "blockquote") return "quote";
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return "heading";
  return "";
}

class Extractor {
 public:
  std::vector<Block> Run(const Node& root) {
    // This bottom entry is never popped, so kinds_.back() is valid throughout the walk.
    kinds_.push_back("paragraph");
    visit(root);
    flush();
    return std::move(blocks_);
  }

 private:
  void flush() {
    std::string text = Normalise(text_);
    text_.clear();
    if (!text.empty()) blocks_.push_back({std::string(kinds_.back()), std::move(text)});
  }

  void visit(const Node& n) {
    switch (n.kind()) {
      case NodeKind::kText:
        text_.append(n.text());
        return;
      case NodeKind::kElement:
        break;
      case NodeKind::kDocument:
        for (const Node& c : n.children()) visit(c);
        return;
      default:
        return;
    }
    std::string_view tag = n.tag();
    if (tag == "script" || tag == "style" || tag == "noscript" || tag == "head") return;
    if (tag == "img") {
      if (auto alt = n.attr("alt")) text_.append(*alt);
      return;
    }
    // Read before pre pushes its own kind, so the pre itself still cuts the text, while tags
    // nested in it neither cut nor change the kind.
    bool in_code = kinds_.back() == "code";
    if (tag == "br" && in_code) {
      text_.push_back('\n');
      return;
    }
    bool boundary = isBoundary(tag) && !in_code;
    // Cut before the push, so that the text so far gets the outer kind; the second cut comes
    // before the pop for the same reason. In "<li>a<p>b</p></li>" both a and b become "list"
    // blocks.
    if (boundary) flush();
    std::string_view kind = kindOf(tag);
    if (!kind.empty() && !in_code) kinds_.push_back(kind);
    for (const Node& c : n.children()) visit(c);
    if (boundary) flush();
    if (!kind.empty() && !in_code) kinds_.pop_back();
  }

  std::vector<std::string_view> kinds_;
  std::string text_;
  std::vector<Block> blocks_;
};

}  // namespace

std::vector<Block> ExtractBlocks(const Node& root) { return Extractor().Run(root); }

std::string Normalise(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kPlain[] = {
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"},   {"\u2019", "'"},  {"\u2013", "--"},
      {"\u2014", "---"}, {"\u2026", "..."}, {"\u00AB", "<<"}, {"\u00BB", ">>"},
  };
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      ++i;
      continue;
    }
    if (s.substr(i).starts_with("\u00A0")) {
      space = true;
      // U+00A0 takes two bytes in UTF-8.
      i += 2;
      continue;
    }
    // The blank is written only once another character follows, so " a  b " gives "a b" with
    // nothing at either end.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    bool mapped = false;
    for (const auto& [from, to] : kPlain) {
      if (s.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out.push_back(s[i++]);
  }
  return out;
}

std::vector<Block> ReaderBlocks(std::string_view markdown) {
  std::string html;
  if (!markdown::Md().Convert(markdown, &html)) return {{"error", "the renderer failed"}};
  auto doc = htmlutil::ParseHTML("<html><body>" + html + "</body></html>");
  if (!doc) return {{"error", "the reader's HTML does not parse"}};
  return ExtractBlocks(doc->root());
}

std::vector<Block> PageBlocks(const std::string& html) {
  auto doc = htmlutil::ParseHTML(html);
  if (!doc) return {};
  auto content = htmlutil::FindFirst(doc->root(), htmlutil::Selector{"", "", "content", "", false});
  if (!content) return {};
  return ExtractBlocks(*content);
}

std::string Describe(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) out += b.kind + ": " + b.text + "\n";
  return out;
}

}  // namespace quillery::corpus
