/*
 * Runs the htmlutil finders and extractors on small pages parsed from string literals.
 * Table-driven tests pair a page and a Selector with the expected result: element labels for the
 * finders, a string for the extractors. The k attribute names an element in the markup, so one
 * comparison checks which elements came back and in what order. Separate tests cover start nodes
 * below the document and values that are dropped.
 */
#include "scraper/htmlutil/htmlutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::htmlutil {
namespace {

Document mustParse(std::string html) {
  auto doc = ParseHTML(std::move(html));
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds a document.
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return *doc;
}

// Names a found element by its "k" attribute, or by its tag when it has none.
std::string label(const Node& n) {
  auto k = n.attr("k");
  return k ? std::string(*k) : std::string(n.tag());
}

// One page and selector for both finders: FindAll must give the whole of want, FindFirst its first
// entry, and an empty want means that neither finds anything.
struct SelectCase {
  const char* name;
  std::string html;
  Selector sel;
  std::vector<std::string> want;  // FindAll from the document, as labels
};

// Fills Selector by position, so a part left out in the middle is written as an empty string:
// sel("", "bar") asks for a class alone. The fifth field stays false.
Selector sel(std::string tag, std::string cls = "", std::string id = "", std::string attr = "") {
  return Selector{std::move(tag), std::move(cls), std::move(id), std::move(attr), false};
}

TEST(SelectorTest, FindAllAndFindFirst) {
  // The lists include elements the parser adds: the first case writes a lone p, yet html, head and
  // body come back too. The parser lower-cases tag names while the selector's tag is compared as
  // given, so "P" finds nothing even in markup that says P. Class tokens split at U+00A0 and
  // U+3000 as well as at ASCII blanks.
  const std::vector<SelectCase> cases = {
      {"empty selector matches every element, no text or comment",
       "<p k=a>t<!--c--></p>",
       sel(""),
       {"html", "head", "body", "a"}},
      {"nested divs outer first",
       "<div k=a><div k=b><div k=c></div></div></div><div k=d></div>",
       sel("div"),
       {"a", "b", "c", "d"}},
      {"tag is exact", "<p k=a></p><span k=b></span>", sel("p"), {"a"}},
      {"upper-case tag never matches", "<P k=a></P>", sel("P"), {}},
      {"unknown tag", "<My-Card k=a><my-card k=b></my-card></My-Card>", sel("my-card"), {"a", "b"}},
      {"unknown tag with a vertical tab", "<a\vb k=a></a\vb><a k=b></a>", sel("a\vb"), {"a"}},
      {"unknown tag in upper case", "<my-card k=a></my-card>", sel("MY-CARD"), {}},
      {"class token among blanks",
       "<p k=a class='  foo   bar  '></p><p k=b class=foobar></p>",
       sel("", "bar"),
       {"a"}},
      {"class first token", "<p k=a class='  foo   bar  '></p>", sel("p", "foo"), {"a"}},
      {"two classes are not one token",
       "<p k=a class='  foo   bar  '></p>",
       sel("", "foo bar"),
       {}},
      {"class prefix is not a token", "<p k=a class='chapter-list'></p>", sel("", "chapter"), {}},
      {"class split at no-break and ideographic space",
       "<p k=a class='x\u00a0novel-item\u3000y'></p>",
       sel("", "novel-item"),
       {"a"}},
      {"class split at tab and line feed",
       "<p k=a class='x\tcard\ny'></p>",
       sel("", "card"),
       {"a"}},
      {"id exact", "<p k=a id=Main></p><p k=b id=main></p>", sel("", "", "main"), {"b"}},
      {"id differing in case", "<p k=a id=Main></p>", sel("", "", "MAIN"), {}},
      {"id is not a token list", "<p k=a id='one two'></p>", sel("", "", "one"), {}},
      {"all conditions",
       "<div k=a class=x id=y><p k=b class=x id=y></p><p k=c class=x></p></div>",
       sel("p", "x", "y"),
       {"b"}},
      {"attr takes no part in matching",
       "<a k=a>no href</a><a k=b href=/x>x</a>",
       sel("a", "", "", "href"),
       {"a", "b"}},
      {"nothing matches", "<p>x</p>", sel("table"), {}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = mustParse(c.html);
    std::vector<std::string> got;
    for (const Node& n : FindAll(doc.root(), c.sel)) got.push_back(label(n));
    EXPECT_EQ(got, c.want);
    // The pre-order walk meets the first match of FindAll first.
    std::optional<Node> first = FindFirst(doc.root(), c.sel);
    // ASSERT leaves the whole test here, so the cases after a mismatch do not run. Past it, a
    // found node implies that want has an entry, which front() needs.
    ASSERT_EQ(first.has_value(), !c.want.empty());
    if (first) {
      EXPECT_EQ(label(*first), c.want.front());
    }
  }
}

TEST(SelectorTest, WalksBeginAtTheStartNode) {
  Document doc = mustParse("<div k=a><div k=b></div></div><div k=c></div>");
  Node outer = *FindFirst(doc.root(), sel("div"));
  ASSERT_EQ(label(outer), "a");
  // A matching start node is its own first match, and FindAll stays in its subtree.
  EXPECT_EQ(FindFirst(outer, sel("div")), outer);
  // Finds a and its child b; c would match too but is a sibling of a, outside this walk.
  std::vector<Node> all = FindAll(outer, sel("div"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(label(all[1]), "b");
  EXPECT_TRUE(selectorMatches(outer, sel("div")));
  // The document node is not an element, so even a selector without conditions rejects it.
  EXPECT_FALSE(selectorMatches(doc.root(), sel("")));
  Document text = mustParse("<p>x<!--y--></p>");
  Node p = *FindFirst(text.root(), sel("p"));
  EXPECT_FALSE(selectorMatches(p.child(0), sel("")));  // text
  EXPECT_FALSE(selectorMatches(p.child(1), sel("")));  // comment
}

TEST(SelectorTest, FindFirstFromDocumentWithEmptySelectorIsHtml) {
  Document doc = mustParse("<title>t</title><p>x</p>");
  std::optional<Node> n = FindFirst(doc.root(), sel(""));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->tag(), "html");
}

// An empty want stands for outcomes that ExtractFirst does not tell apart: no match, a match
// without the attribute, and an element whose text is empty.
struct TextCase {
  const char* name;
  std::string html;
  Selector sel;
  std::string want;  // ExtractFirst from the document
};

// With attr set the result is that attribute of the first match, untrimmed; without it, the
// trimmed text of the subtree. The attribute is not a condition: where the first of two links
// lacks href, the result is empty and not "/y".
TEST(ExtractTest, ExtractFirst) {
  const std::vector<TextCase> cases = {
      {"outer blanks trimmed, inner spacing and no markup", "<p>  Hello <b>bold</b>  world  </p>",
       sel("p"), "Hello bold  world"},
      {"no-break spaces trimmed", "<h1>\u00a0Title\u00a0\u3000</h1>", sel("h1"), "Title"},
      {"script, style and noscript text included, comments excluded",
       "<div "
       "id=c>a<script>f(1<2)</script>b<style>.c{}</style><!--x-->c<noscript>n</noscript></div>",
       sel("div", "", "c"), "af(1<2)b.c{}cn"},
      {"line breaks inside kept", "<div id=c>a\n  <p>b</p>\n c</div>", sel("", "", "c"),
       "a\n  b\n c"},
      {"references decoded", "<span>&lt;tag&gt; &amp; &#x263A;</span>", sel("span"),
       "<tag> & \u263a"},
      {"attribute value untrimmed", "<a href=' /book/x '>t</a>", sel("a", "", "", "href"),
       " /book/x "},
      {"first a has no href", "<a>t</a><a href=/y>u</a>", sel("a", "", "", "href"), ""},
      {"missing attribute on a match", "<img src=c.jpg>", sel("img", "", "", "data-src"), ""},
      {"nothing matches", "<p>x</p>", sel("table"), ""},
      {"element without text", "<p><img src=x></p>", sel("p"), ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = mustParse(c.html);
    EXPECT_EQ(ExtractFirst(doc.root(), c.sel), c.want);
  }
}

// Results cannot be paired by index with those of FindAll: the middle li trims to nothing, and of
// the four links one has no href and one an empty href, so two values remain each time.
TEST(ExtractTest, ExtractAllDropsEmptyValues) {
  Document doc = mustParse(
      "<ul><li class=g> Fantasy </li><li class=g>  </li><li class=g>Action</li></ul>"
      "<a href=/1>1</a><a>2</a><a href=''>3</a><a href=/4>4</a>");
  EXPECT_EQ(ExtractAll(doc.root(), sel("li", "g")),
            (std::vector<std::string>{"Fantasy", "Action"}));
  EXPECT_EQ(ExtractAll(doc.root(), sel("a", "", "", "href")),
            (std::vector<std::string>{"/1", "/4"}));
  EXPECT_TRUE(ExtractAll(doc.root(), sel("table")).empty());
}

TEST(ExtractTest, ExtractTextDoesNotMatchAgain) {
  Document doc = mustParse("<p title=t> text </p>");
  Node p = *FindFirst(doc.root(), sel("p"));
  // A selector that would not match p still reads it.
  EXPECT_EQ(ExtractText(p, sel("div", "nope", "nope")), "text");
  EXPECT_EQ(ExtractText(p, sel("div", "", "", "title")), "t");
  EXPECT_EQ(attrVal(p, "title"), "t");
  EXPECT_EQ(attrVal(p, "missing"), "");
  EXPECT_EQ(textContent(doc.root()), "text");
  EXPECT_EQ(textContent(p.child(0)), "text");
}

}  // namespace
}  // namespace quillery::htmlutil
