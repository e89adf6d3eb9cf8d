/*
 * Checks the output of NodeToMarkdown byte by byte. The case tables hold a fragment of chapter
 * markup and the Markdown it must become; each fragment is set in a div with the id content, which
 * is then found with FindFirst and converted by itself, as a part of a larger page. Further tests
 * convert very deep trees, nodes that are not elements, and one document shared by several
 * threads.
 */
#include "scraper/htmlutil/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scraper/htmlutil/htmlutil.h"

namespace quillery::htmlutil {
namespace {

Document mustParse(std::string html) {
  auto doc = ParseHTML(std::move(html));
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return *doc;
}

// want is compared exactly, inner blanks and line feeds included. In the literals two backslashes
// stand for one in the text, so "\\*" is an escaped star.
struct MarkdownCase {
  const char* name;
  std::string body;  // markup inside the chapter's content element
  std::string want;
};

TEST(NodeToMarkdownTest, Table) {
  // Many results follow from counting line feeds. A p writes one on entering and one on leaving,
  // so two paragraphs in a row have two between them, an empty line. A br writes two by itself,
  // and the four of a double br shrink to the same. Shrinking starts at three: "a\n \t\n  \nb" has
  // three and collapses, "a\n  \nb" has two and stays.
  const std::vector<MarkdownCase> cases = {
      {"paragraphs one empty line apart", "<p>One.</p><p>Two.</p>", "One.\n\nTwo."},
      {"div holding p collapses", "<div><p>a</p></div><div><div><p>b</p></div></div>", "a\n\nb"},
      {"one br", "<p>a<br>b</p>", "a\n\nb"},
      {"two br collapse to one empty line", "<p>a<br><br>b</p>", "a\n\nb"},
      {"h1", "<h1>T</h1>", "# T"},
      {"h2 then text", "<h2>Chapter 1</h2><p>x</p>", "## Chapter 1\n\nx"},
      {"h3 to h6", "<h3>a</h3><h4>b</h4><h5>c</h5><h6>d</h6>", "### a\n\n#### b\n\n##### c\n\n###### d"},
      {"hr", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
      {"hr inside text", "a<hr>b", "a\n---\n\nb"},
      {"bold inside italic", "<p><em>x <strong>y</strong></em></p>", "*x **y***"},
      {"italic inside bold", "<p><b>x <i>y</i></b> z</p>", "**x *y*** z"},
      {"script, style and noscript dropped",
       "<p>a<script>alert('*')</script><style>p{}</style><noscript><b>n</b></noscript>b</p>", "ab"},
      {"comments dropped", "<p>a<!-- ad -->b</p>", "ab"},
      {"relative links keep text, images without alt vanish",
       "<p>see <a href='/x'>this</a><img src=i.png>.</p>", "see this."},
      {"link without href", "<p><a>plain</a></p>", "plain"},
      {"indentation inside lines kept", "<p>a\n    b\n  c</p>", "a\n    b\n  c"},
      {"blank-only lines in a run collapse", "<p>a\n \t\n  \nb</p>", "a\n\nb"},
      {"one blank-only line stays", "<p>a\n  \nb</p>", "a\n  \nb"},
      {"references decoded", "<p>&lt;3 &amp; &quot;q&quot;</p>", "<3 & \"q\""},
      {"ends trimmed of Unicode space", "<p>\u00a0 x \u3000</p>", "x"},
      {"unknown tags keep text", "<chapter-body>t</chapter-body>", "t"},
      {"empty body", "", ""},
  };
  for (const MarkdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = mustParse("<html><body><div id=content>" + c.body + "</div></body></html>");
    std::optional<Node> content = FindFirst(doc.root(), Selector{"", "", "content", "", false});
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(NodeToMarkdown(*content), c.want);
  }
}

// Runs each case's body inside a chapter's content element.
void expectCases(const std::vector<MarkdownCase>& cases) {
  for (const MarkdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = mustParse("<html><body><div id=content>" + c.body + "</div></body></html>");
    std::optional<Node> content = FindFirst(doc.root(), Selector{"", "", "content", "", false});
    // ASSERT returns from this helper, which must be void for that; the cases after the failing
    // one are skipped.
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(NodeToMarkdown(*content), c.want);
  }
}

// The longest row sets the column count, so the row holding d alone gets two empty cells. A head
// found after body rows moves to the front: rows 1, n are written as n, 1. Blocks in an item are
// indented by the width of its marker, three columns under "1. " and two under "- ". A nested list
// follows the item's text without an empty line if it is a bullet list or starts at 1.
TEST(NodeToMarkdownTest, Structure) {
  // Marks are closed before a block and opened again after it, so bold around x, a quote and y
  // gives three bold pieces, the middle one inside the quote. Heading marks and rules stay outside
  // the stars. A code fence is one backtick longer than the longest run inside, and at least three
  // long: a run of four gives five.
  expectCases({
      {"table with a head", "<table><thead><tr><th>Stat</th><th>Value</th></tr></thead>"
       "<tbody><tr><td>Strength</td><td>12</td></tr><tr><td>Agility</td><td>9</td></tr></tbody></table>",
       "| Stat | Value |\n| --- | --- |\n| Strength | 12 |\n| Agility | 9 |"},
      {"first row is the header, short rows padded, pipes escaped",
       "<table><tr><td>a|b</td><td><b>c</b></td><td>x</td></tr><tr><td>d</td></tr></table>",
       "| a\\|b | **c** | x |\n| --- | --- | --- |\n| d |  |  |"},
      {"cell blocks on one line",
       "<table><tr><td><p>one</p><p>two</p></td><td>a<br>b</td></tr></table>",
       "| one two | a b |\n| --- | --- |"},
      {"a head of two rows: the second is a body row",
       "<table><thead><tr><th>a</th></tr><tr><th>b</th></tr></thead><tr><td>c</td></tr></table>",
       "| a |\n| --- |\n| b |\n| c |"},
      {"a head after body rows still gives the header",
       "<table><tbody><tr><td>1</td></tr></tbody><thead><tr><th>n</th></tr></thead></table>",
       "| n |\n| --- |\n| 1 |"},
      {"table in a list item", "<ol><li>Stats:<table><tr><td>HP</td><td>9</td></tr></table></li></ol>",
       "1. Stats:\n\n   | HP | 9 |\n   | --- | --- |"},
      {"caption before the table", "<table><caption>Status</caption><tr><td>HP</td></tr></table>",
       "Status\n\n| HP |\n| --- |"},
      {"table between paragraphs", "<p>before</p><table><tr><td>x</td></tr></table><p>after</p>",
       "before\n\n| x |\n| --- |\n\nafter"},
      {"bullet list", "<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
      {"numbered list from its start", "<ol start=3><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"nested lists indented under the marker",
       "<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>",
       "- a\n  - b\n    1. c\n- d"},
      {"item with paragraphs", "<ol><li><p>one</p><p>two</p></li></ol>", "1. one\n\n   two"},
      {"empty items dropped", "<ul><li> </li><li>x</li></ul>", "- x"},
      {"quote", "<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b"},
      {"nested quote", "<blockquote>a<blockquote>b</blockquote></blockquote>", "> a\n>\n> > b"},
      {"list in a quote", "<blockquote><ul><li>x</li></ul></blockquote>", "> - x"},
      {"code block", "<p>a</p><pre>  code\n    more</pre>", "a\n\n```\n  code\n    more\n```"},
      {"fence longer than any backtick run", "<pre>a ``` b ```` c</pre>",
       "`````\na ``` b ```` c\n`````"},
      {"code keeps one empty line of a run", "<pre>a\n\n\n  \nb\n\nc</pre>", "```\na\n\nb\n\nc\n```"},
      {"code text not escaped", "<pre><b>*x*</b> &lt;y&gt; # z</pre>", "```\n*x* <y> # z\n```"},
      {"code in a list item", "<ul><li>run:<pre>a\nb</pre></li></ul>",
       "- run:\n\n  ```\n  a\n  b\n  ```"},
      {"web and mail links", "<p><a href='https://x.test/a b'>x</a> <a href='MAILTO:m@x.test'>m</a></p>",
       "[x](https://x.test/a%20b) [m](MAILTO:m@x.test)"},
      {"parentheses in an address escaped", "<a href='http://x.test/(a)'>w</a>",
       "[w](http://x.test/\\(a\\))"},
      {"other links keep their text", "<a href='javascript:x()'>j</a> <a href='#n'>n</a>", "j n"},
      {"empty link dropped", "a<a href='http://x.test'> </a>b", "a b"},
      {"image as its alternative text", "<p>see <img src=m.png alt='the *map*'> here</p>",
       "see the \\*map\\* here"},
      {"linked image", "<a href='http://x.test'><img alt=pic></a>", "[pic](http://x.test)"},
      {"marks around the words", "<p>a<b> b </b>c<i> </i>d</p>", "a **b** c d"},
      {"bold around a block closes and opens again", "<b>x<blockquote>q</blockquote>y</b>",
       "**x**\n\n> **q**\n\n**y**"},
      {"bold around paragraphs and a heading",
       "<b><p>one</p><h2>two</h2><hr><ul><li>x</li></ul></b>",
       "**one**\n\n## **two**\n\n---\n\n- **x**"},
      {"link around a paragraph", "<a href='http://x.test'><p>one</p><p>two</p></a>",
       "[one](http://x.test)\n\n[two](http://x.test)"},
      {"indented paragraph start loses its indentation",
       "<div>\n    <p>\n      first</p>\n    <p>\n      second\n      line</p></div>",
       "first\n\nsecond\n      line"},
      {"script in a list dropped", "<ul><li>a<script>x()</script></li></ul>", "- a"},
  });
}

// Several characters are escaped by their place. "# one" would open a heading, but "#1" has no
// blank after the mark and seven marks are too many, so both stay. Likewise "1. d" is escaped and
// "3.5 f" is not. "&amp;copy;" parses to "&copy;", which a renderer would decode again without the
// backslash.
TEST(NodeToMarkdownTest, Escaping) {
  // Whether text starts a line depends on the output before it: "# y" comes after "**x**" and
  // stays plain, while "# b" on an indented later line is escaped. A backslash is doubled before a
  // star and at the end of the text, but stays single in "c\d".
  expectCases({
      {"system message in angle brackets", "<p>&lt;Skill Acquired: Fireball&gt;</p>",
       "\\<Skill Acquired: Fireball>"},
      {"closing tag and comment look-alikes", "<p>&lt;/b&gt; &lt;!-- x --&gt; &lt;?p</p>",
       "\\</b> \\<!-- x --> \\<?p"},
      {"< before a digit or blank stays", "<p>a &lt;3 &lt; b</p>", "a <3 < b"},
      {"stars and underscores", "<p>2 * 3 * 4 _x_ snake_case</p>", "2 \\* 3 \\* 4 \\_x\\_ snake_case"},
      {"backticks, brackets and pipes", "<p>`a` [b](c) x|y</p>", "\\`a\\` \\[b\\](c) x\\|y"},
      {"entity names", "<p>&amp;copy; &amp;#169; &amp;#x1F; AT&amp;T &amp; x</p>",
       "\\&copy; \\&#169; \\&#x1F; AT&T & x"},
      {"backslashes", "<p>a\\*b c\\d \\</p>", "a\\\\\\*b c\\d \\\\"},
      {"heading mark at a line start", "<p>#1 rank</p><p># one</p><p>a # b</p><p>####### x</p>",
       "#1 rank\n\n\\# one\n\na # b\n\n####### x"},
      {"quote mark at a line start", "<p>&gt; quoted</p><p>a &gt; b</p>", "\\> quoted\n\na > b"},
      {"list marks at a line start", "<p>- a</p><p>+ b</p><p>-c</p><p>1. d</p><p>2024) e</p><p>3.5 f</p>",
       "\\- a\n\n\\+ b\n\n-c\n\n1\\. d\n\n2024\\) e\n\n3.5 f"},
      {"rules and underlines", "<p>a<br>---</p><p>b<br>===</p><p>c<br>= d</p><p>~~~</p>",
       "a\n\n\\---\n\nb\n\n\\===\n\nc\n\n= d\n\n\\~~~"},
      {"line starts inside a paragraph", "<p>a\n  # b\n  - c</p>", "a\n  \\# b\n  \\- c"},
      {"marks after bold are not at a line start", "<p><b>x</b># y</p>", "**x**# y"},
  });
}

TEST(NodeToMarkdownTest, DeepNestingKeepsTheTextInBoundedSpace) {
  struct Deep {
    const char* name;
    std::string open, close;
    int levels;  // as deep as the parser goes (512 open elements)
  };
  // Each entry opens about 480 elements, counting the tbody the parser adds to a table. The
  // converter's limit of 24 contexts includes the root, so 23 quotes keep their prefix. A cell
  // opens no further container, so just the outermost table is written as one.
  const Deep cases[] = {
      {"quotes", "<blockquote>q", "</blockquote>", 480},
      {"lists", "<ul><li>i", "</li></ul>", 240},
      {"tables", "<table><tr><td>t", "</td></tr></table>", 120},
      {"bold quotes", "<b><blockquote>b", "</blockquote></b>", 240},
  };
  for (const Deep& d : cases) {
    SCOPED_TRACE(d.name);
    std::string page = "<div id=content>";
    for (int i = 0; i < d.levels; i++) page += d.open;
    page += "deep &lt;text&gt;";
    for (int i = 0; i < d.levels; i++) page += d.close;
    page += "</div>";
    Document doc = mustParse(page);
    std::optional<Node> content = FindFirst(doc.root(), Selector{"", "", "content", "", false});
    ASSERT_TRUE(content.has_value());
    // The bound below allows 80 bytes a level, 38,400 for 480 quotes. With "> " added at every
    // level, the prefixes of the q lines alone would take 2 + 4 + ... + 960 = 230,880 bytes.
    std::string md = NodeToMarkdown(*content);
    EXPECT_NE(md.find("deep \\<text>"), std::string::npos) << md.substr(0, 300);
    // Levels nested beyond the limit add no prefix to their lines, so the
    // text does not grow with the square of the depth.
    EXPECT_LT(md.size(), static_cast<size_t>(d.levels) * 80) << md.substr(0, 300);
  }
}

TEST(NodeToMarkdownTest, DocumentAndCommentNodesGiveEmptyText) {
  Document doc = mustParse("<p>text</p><!--c-->");
  EXPECT_EQ(NodeToMarkdown(doc.root()), "");
  // The document's child is html, whose first child is the head supplied by the parser; body is
  // the second, with p and then the comment inside.
  Node body = doc.root().child(0).child(1);
  ASSERT_EQ(body.child(1).kind(), NodeKind::kComment);
  EXPECT_EQ(NodeToMarkdown(body.child(1)), "");
  // The html element holds the same text.
  EXPECT_EQ(NodeToMarkdown(doc.root().child(0)), "text");
}

TEST(NodeToMarkdownTest, TextNodeIsItsTrimmedText) {
  Document doc = mustParse("<p>  a *b*  </p>");
  Node p = *FindFirst(doc.root(), Selector{"p", "", "", "", false});
  EXPECT_EQ(NodeToMarkdown(p.child(0)), "a \\*b\\*");
}

TEST(NodeToMarkdownTest, OneDocumentReadFromManyThreads) {
  std::string page = "<div id=content>";
  for (int i = 0; i < 200; i++) page += "<p class='para x'>line <b>" + std::to_string(i) + "</b></p>";
  page += "</div>";
  Document doc = mustParse(page);
  // Computed before the threads start. Converting html gives the same text as the content div,
  // since the page has no text outside it.
  const std::string want = NodeToMarkdown(doc.root().child(0));
  std::vector<std::jthread> threads;
  // Each thread counts in its own slot, so no lock is needed. A vector of bool would not do, as
  // its neighbouring slots share storage.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    // Each thread copies nodes (sharing the tree's ownership) and walks the tree.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        std::vector<Node> paras = FindAll(doc.root(), Selector{"p", "para", "", "", true});
        std::optional<Node> content = FindFirst(doc.root(), Selector{"", "", "content", "", false});
        if (paras.size() == 200 && content && NodeToMarkdown(*content) == want &&
            textContent(paras[7]) == "line 7") {
          ok[t]++;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the counts are final when they are read below. Left to the
  // end of the scope, the join would also come after ok is destroyed, since ok is declared later.
  threads.clear();
  EXPECT_EQ(ok, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace quillery::htmlutil
