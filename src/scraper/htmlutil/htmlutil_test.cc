#include "scraper/htmlutil/htmlutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::htmlutil {
namespace {

Document MustParse(std::string html) {
  auto doc = ParseHTML(std::move(html));
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return *doc;
}

// Names a found element by its "k" attribute, or by its tag when it has none.
std::string Label(const Node& n) {
  auto k = n.attr("k");
  return k ? std::string(*k) : std::string(n.tag());
}

struct SelectCase {
  const char* name;
  std::string html;
  Selector sel;
  std::vector<std::string> want;  // FindAll from the document, as labels
};

Selector Sel(std::string tag, std::string cls = "", std::string id = "", std::string attr = "") {
  return Selector{std::move(tag), std::move(cls), std::move(id), std::move(attr), false};
}

TEST(SelectorTest, FindAllAndFindFirst) {
  const std::vector<SelectCase> cases = {
      {"empty selector matches every element, no text or comment",
       "<p k=a>t<!--c--></p>", Sel(""), {"html", "head", "body", "a"}},
      {"nested divs outer first", "<div k=a><div k=b><div k=c></div></div></div><div k=d></div>",
       Sel("div"), {"a", "b", "c", "d"}},
      {"tag is exact", "<p k=a></p><span k=b></span>", Sel("p"), {"a"}},
      {"upper-case tag never matches", "<P k=a></P>", Sel("P"), {}},
      {"unknown tag", "<My-Card k=a><my-card k=b></my-card></My-Card>", Sel("my-card"), {"a", "b"}},
      {"unknown tag with a vertical tab", "<a\vb k=a></a\vb><a k=b></a>", Sel("a\vb"), {"a"}},
      {"unknown tag in upper case", "<my-card k=a></my-card>", Sel("MY-CARD"), {}},
      {"class token among blanks", "<p k=a class='  foo   bar  '></p><p k=b class=foobar></p>",
       Sel("", "bar"), {"a"}},
      {"class first token", "<p k=a class='  foo   bar  '></p>", Sel("p", "foo"), {"a"}},
      {"two classes are not one token", "<p k=a class='  foo   bar  '></p>", Sel("", "foo bar"),
       {}},
      {"class prefix is not a token", "<p k=a class='chapter-list'></p>", Sel("", "chapter"), {}},
      {"class split at no-break and ideographic space",
       "<p k=a class='x\u00a0novel-item\u3000y'></p>", Sel("", "novel-item"), {"a"}},
      {"class split at tab and line feed", "<p k=a class='x\tcard\ny'></p>", Sel("", "card"),
       {"a"}},
      {"id exact", "<p k=a id=Main></p><p k=b id=main></p>", Sel("", "", "main"), {"b"}},
      {"id differing in case", "<p k=a id=Main></p>", Sel("", "", "MAIN"), {}},
      {"id is not a token list", "<p k=a id='one two'></p>", Sel("", "", "one"), {}},
      {"all conditions", "<div k=a class=x id=y><p k=b class=x id=y></p><p k=c class=x></p></div>",
       Sel("p", "x", "y"), {"b"}},
      {"attr takes no part in matching", "<a k=a>no href</a><a k=b href=/x>x</a>",
       Sel("a", "", "", "href"), {"a", "b"}},
      {"nothing matches", "<p>x</p>", Sel("table"), {}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = MustParse(c.html);
    std::vector<std::string> got;
    for (const Node& n : FindAll(doc.root(), c.sel)) got.push_back(Label(n));
    EXPECT_EQ(got, c.want);
    // The pre-order walk meets the first match of FindAll first.
    std::optional<Node> first = FindFirst(doc.root(), c.sel);
    ASSERT_EQ(first.has_value(), !c.want.empty());
    if (first) {
      EXPECT_EQ(Label(*first), c.want.front());
    }
  }
}

TEST(SelectorTest, WalksBeginAtTheStartNode) {
  Document doc = MustParse("<div k=a><div k=b></div></div><div k=c></div>");
  Node outer = *FindFirst(doc.root(), Sel("div"));
  ASSERT_EQ(Label(outer), "a");
  // A matching start node is its own first match, and FindAll stays in its subtree.
  EXPECT_EQ(FindFirst(outer, Sel("div")), outer);
  std::vector<Node> all = FindAll(outer, Sel("div"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Label(all[1]), "b");
  EXPECT_TRUE(selectorMatches(outer, Sel("div")));
  EXPECT_FALSE(selectorMatches(doc.root(), Sel("")));
  Document text = MustParse("<p>x<!--y--></p>");
  Node p = *FindFirst(text.root(), Sel("p"));
  EXPECT_FALSE(selectorMatches(p.child(0), Sel("")));  // text
  EXPECT_FALSE(selectorMatches(p.child(1), Sel("")));  // comment
}

TEST(SelectorTest, FindFirstFromDocumentWithEmptySelectorIsHtml) {
  Document doc = MustParse("<title>t</title><p>x</p>");
  std::optional<Node> n = FindFirst(doc.root(), Sel(""));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->tag(), "html");
}

struct TextCase {
  const char* name;
  std::string html;
  Selector sel;
  std::string want;  // ExtractFirst from the document
};

TEST(ExtractTest, ExtractFirst) {
  const std::vector<TextCase> cases = {
      {"outer blanks trimmed, inner spacing and no markup",
       "<p>  Hello <b>bold</b>  world  </p>", Sel("p"), "Hello bold  world"},
      {"no-break spaces trimmed", "<h1>\u00a0Title\u00a0\u3000</h1>", Sel("h1"), "Title"},
      {"script, style and noscript text included, comments excluded",
       "<div id=c>a<script>f(1<2)</script>b<style>.c{}</style><!--x-->c<noscript>n</noscript></div>",
       Sel("div", "", "c"), "af(1<2)b.c{}cn"},
      {"line breaks inside kept", "<div id=c>a\n  <p>b</p>\n c</div>", Sel("", "", "c"),
       "a\n  b\n c"},
      {"references decoded", "<span>&lt;tag&gt; &amp; &#x263A;</span>", Sel("span"),
       "<tag> & \u263a"},
      {"attribute value untrimmed", "<a href=' /book/x '>t</a>", Sel("a", "", "", "href"),
       " /book/x "},
      {"first a has no href", "<a>t</a><a href=/y>u</a>", Sel("a", "", "", "href"), ""},
      {"missing attribute on a match", "<img src=c.jpg>", Sel("img", "", "", "data-src"), ""},
      {"nothing matches", "<p>x</p>", Sel("table"), ""},
      {"element without text", "<p><img src=x></p>", Sel("p"), ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = MustParse(c.html);
    EXPECT_EQ(ExtractFirst(doc.root(), c.sel), c.want);
  }
}

TEST(ExtractTest, ExtractAllDropsEmptyValues) {
  Document doc = MustParse(
      "<ul><li class=g> Fantasy </li><li class=g>  </li><li class=g>Action</li></ul>"
      "<a href=/1>1</a><a>2</a><a href=''>3</a><a href=/4>4</a>");
  EXPECT_EQ(ExtractAll(doc.root(), Sel("li", "g")), (std::vector<std::string>{"Fantasy", "Action"}));
  EXPECT_EQ(ExtractAll(doc.root(), Sel("a", "", "", "href")),
            (std::vector<std::string>{"/1", "/4"}));
  EXPECT_TRUE(ExtractAll(doc.root(), Sel("table")).empty());
}

TEST(ExtractTest, ExtractTextDoesNotMatchAgain) {
  Document doc = MustParse("<p title=t> text </p>");
  Node p = *FindFirst(doc.root(), Sel("p"));
  // A selector that would not match p still reads it.
  EXPECT_EQ(ExtractText(p, Sel("div", "nope", "nope")), "text");
  EXPECT_EQ(ExtractText(p, Sel("div", "", "", "title")), "t");
  EXPECT_EQ(attrVal(p, "title"), "t");
  EXPECT_EQ(attrVal(p, "missing"), "");
  EXPECT_EQ(textContent(doc.root()), "text");
  EXPECT_EQ(textContent(p.child(0)), "text");
}

}  // namespace
}  // namespace quillery::htmlutil
