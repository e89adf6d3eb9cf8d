/*
 * Checks ParseHTML and the Node views on small pages: supplied structure, decoded names and text,
 * repaired markup, the nesting limit, shared ownership and odd input. The tests reach nodes by
 * position, from the document to html and then to body as its second child, after head.
 */
#include "scraper/htmlutil/document.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery::htmlutil {
namespace {

// For pages the parser must accept. Tests that expect a refusal call ParseHTML themselves to look
// at the error.
Document mustParse(std::string html) {
  auto doc = ParseHTML(std::move(html));
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return *doc;
}

// The tags are left open, so each one nests inside the last: "div" and 2 give "<div><div>x".
std::string nested(const std::string& tag, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "<" + tag + ">";
  return s + "x";
}

TEST(ParseHTMLTest, SuppliesMissingStructure) {
  Document doc = mustParse("<p>hello");
  Node root = doc.root();
  EXPECT_EQ(root.kind(), NodeKind::kDocument);
  EXPECT_EQ(root.tag(), "");
  // Child counts are asserted rather than expected because child(i) requires i below the count; a
  // wrong count must end the test before the access.
  ASSERT_EQ(root.child_count(), 1u);
  Node html = root.child(0);
  EXPECT_EQ(html.tag(), "html");
  ASSERT_EQ(html.child_count(), 2u);
  EXPECT_EQ(html.child(0).tag(), "head");
  Node body = html.child(1);
  EXPECT_EQ(body.tag(), "body");
  ASSERT_EQ(body.child_count(), 1u);
  Node p = body.child(0);
  EXPECT_EQ(p.tag(), "p");
  // Node equality compares the underlying parser node, so this proves identity and not just an
  // equal tag.
  EXPECT_EQ(p.parent(), body);
  ASSERT_EQ(p.child_count(), 1u);
  EXPECT_EQ(p.child(0).kind(), NodeKind::kText);
  EXPECT_EQ(p.child(0).text(), "hello");
  EXPECT_FALSE(root.parent().has_value());
}

TEST(ParseHTMLTest, LowerCasesNamesAndDecodesReferences) {
  Document doc = mustParse(
      "<DIV ID=Main Class='A b' TITLE=\"x&amp;y&lt;\">&lt;&#65;&nbsp;&copy;</DIV>"
      "<My-Widget Data-X=1>w</My-Widget><!-- note -->");
  Node body = doc.root().child(0).child(1);
  ASSERT_EQ(body.child_count(), 3u);
  Node div = body.child(0);
  EXPECT_EQ(div.tag(), "div");
  EXPECT_EQ(div.attr("id"), "Main");  // values keep their case
  EXPECT_EQ(div.attr("title"), "x&y<");
  // Keys are compared exactly, and the parser stored this one as "id".
  EXPECT_FALSE(div.attr("ID").has_value());
  std::vector<Attribute> attrs = div.attributes();
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].key, "id");
  EXPECT_EQ(attrs[1].key, "class");
  EXPECT_EQ(attrs[1].value, "A b");
  EXPECT_EQ(attrs[2].key, "title");
  EXPECT_EQ(div.child(0).text(), "<A\u00a0\u00a9");

  Node widget = body.child(1);
  EXPECT_EQ(widget.kind(), NodeKind::kElement);
  EXPECT_EQ(widget.tag(), "my-widget");
  EXPECT_EQ(widget.attr("data-x"), "1");

  Node comment = body.child(2);
  EXPECT_EQ(comment.kind(), NodeKind::kComment);
  EXPECT_EQ(comment.text(), " note ");
  EXPECT_EQ(comment.tag(), "");
}

TEST(ParseHTMLTest, UnknownTagNamesAsTheTokenizerReadsThem) {
  // A vertical tab is not HTML white space, so it belongs to the name; NUL
  // becomes U+FFFD.
  static const char kPage[] = "<Ab\vC d=1>x</ab\vc><e\0f>y</e\0f>";
  // The explicit length keeps the NUL bytes inside the page and drops only the literal's
  // terminator; building from the bare pointer would stop at the first NUL.
  Document doc = mustParse(std::string(kPage, sizeof(kPage) - 1));
  Node body = doc.root().child(0).child(1);
  ASSERT_EQ(body.child_count(), 2u);
  EXPECT_EQ(body.child(0).tag(), "ab\vc");
  EXPECT_EQ(body.child(0).attr("d"), "1");
  EXPECT_EQ(body.child(1).tag(), "e\uFFFDf");
}

TEST(ParseHTMLTest, RepairsMisnestedMarkup) {
  // </b> also closes the <i> inside it, which is reopened for "3".
  Document doc = mustParse("<p><b>1<i>2</b>3</i>4</p>");
  Node p = doc.root().child(0).child(1).child(0);
  ASSERT_EQ(p.tag(), "p");
  std::vector<Node> kids = p.children();
  // The b keeps "1" and its own i holding "2"; the reopened i and the text "4" follow it as
  // siblings.
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].tag(), "b");
  EXPECT_EQ(kids[1].tag(), "i");
  EXPECT_EQ(kids[1].child(0).text(), "3");
  EXPECT_EQ(kids[2].text(), "4");
}

TEST(ParseHTMLTest, NestingLimitIsExact) {
  // html and body are levels 1 and 2, so 510 divs make 512 levels.
  struct Case {
    std::string tag;
    int count;
    bool ok;
  };
  // The pairs sit on both sides of the limit: 510 + 2 is 512 and passes, 511 + 2 is 513 and fails.
  // The trailing "x" adds no level, since only elements count. "x-y" covers a tag the parser does
  // not know.
  for (const Case& c : {Case{"div", 510, true}, Case{"div", 511, false}, Case{"span", 510, true},
                        Case{"span", 511, false}, Case{"x-y", 511, false}}) {
    auto doc = ParseHTML(nested(c.tag, c.count));
    EXPECT_EQ(doc.has_value(), c.ok) << c.tag << " x" << c.count;
    // Reads the error only if there is one, so a page wrongly accepted is reported by the check
    // above alone.
    if (!c.ok && !doc) {
      EXPECT_EQ(doc.error().message(), "html: open stack of elements exceeds 512 nodes");
    }
  }
}

TEST(ParseHTMLTest, DeepPageFailsWithoutOverflowingTheStack) {
  // Deep enough that releasing the tree level by level would overflow the
  // stack; unknown tags keep the parse itself linear.
  auto doc = ParseHTML(nested("q-q", 300000));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "html: open stack of elements exceeds 512 nodes");
}

TEST(ParseHTMLTest, NodesKeepTheTreeAlive) {
  // Optional because a Node has no default constructor, and it must be declared outside the block
  // that ends the Document's life.
  std::optional<Node> p;
  {
    Document doc = mustParse("<p class=kept>text</p>");
    p = doc.root().child(0).child(1).child(0);
  }
  EXPECT_EQ(p->tag(), "p");
  EXPECT_EQ(p->attr("class"), "kept");
  EXPECT_EQ(p->child(0).text(), "text");
}

TEST(ParseHTMLTest, EmptyAndBinaryInputParse) {
  // The length 7 counts both NUL bytes, which would otherwise cut the string to nothing.
  for (std::string input : {std::string(), std::string("\0\xff\xfe<\0p>", 7), std::string("<<<>>>")}) {
    Document doc = mustParse(input);
    EXPECT_EQ(doc.root().child(0).tag(), "html");
  }
}

}  // namespace
}  // namespace quillery::htmlutil
