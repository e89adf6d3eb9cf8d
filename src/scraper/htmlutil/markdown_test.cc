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

struct MarkdownCase {
  const char* name;
  std::string body;  // markup inside the chapter's content element
  std::string want;
};

TEST(NodeToMarkdownTest, Table) {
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
      {"markdown characters not escaped", "<p># not a *heading* _ [x]</p>",
       "# not a *heading* _ [x]"},
      {"links keep text, images vanish", "<p>see <a href='/x'>this</a><img src=i.png>.</p>",
       "see this."},
      {"link without href", "<p><a>plain</a></p>", "plain"},
      {"list items on lines", "<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
      {"blockquote without prefix", "<blockquote>q</blockquote>", "q"},
      {"pre keeps indentation, no fence", "<p>a</p><pre>  code\n    more</pre>",
       "a\n  code\n    more"},
      {"indentation inside lines kept", "<p>a\n    b\n  c</p>", "a\n    b\n  c"},
      {"blank-only lines in a run collapse", "<p>a\n \t\n  \nb</p>", "a\n\nb"},
      {"one blank-only line stays", "<p>a\n  \nb</p>", "a\n  \nb"},
      {"table cells keep text", "<table><tr><td>a</td><td>b</td></tr></table>", "ab"},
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

TEST(NodeToMarkdownTest, DocumentAndCommentNodesGiveEmptyText) {
  Document doc = mustParse("<p>text</p><!--c-->");
  EXPECT_EQ(NodeToMarkdown(doc.root()), "");
  Node body = doc.root().child(0).child(1);
  ASSERT_EQ(body.child(1).kind(), NodeKind::kComment);
  EXPECT_EQ(NodeToMarkdown(body.child(1)), "");
  // The html element holds the same text.
  EXPECT_EQ(NodeToMarkdown(doc.root().child(0)), "text");
}

TEST(NodeToMarkdownTest, TextNodeIsItsTrimmedText) {
  Document doc = mustParse("<p>  a *b*  </p>");
  Node p = *FindFirst(doc.root(), Selector{"p", "", "", "", false});
  EXPECT_EQ(NodeToMarkdown(p.child(0)), "a *b*");
}

TEST(NodeToMarkdownTest, OneDocumentReadFromManyThreads) {
  std::string page = "<div id=content>";
  for (int i = 0; i < 200; i++) page += "<p class='para x'>line <b>" + std::to_string(i) + "</b></p>";
  page += "</div>";
  Document doc = mustParse(page);
  const std::string want = NodeToMarkdown(doc.root().child(0));
  std::vector<std::jthread> threads;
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
  threads.clear();
  EXPECT_EQ(ok, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace quillery::htmlutil
