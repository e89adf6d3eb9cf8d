/*
 * Pins the exact markup that the two converters, Md() for HTML and MdXHTML() for XHTML, give for
 * small documents. One table of inputs drives three of the tests: the HTML is compared byte for
 * byte, the XHTML is passed to a real XML parser, and all rows joined into one document are
 * converted by several threads at once. A row added to the table therefore joins all three. The
 * other tests cover what the table can't show: output appended to a filled string, the forms
 * particular to XHTML, and the refusal of input over the size limit.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testutil/fake_process.h"

namespace quillery::markdown {
namespace {

// Converts into a fresh string, so the result holds this document's markup alone. A failed
// conversion is recorded without ending the test, and the caller still gets what out holds. The
// error is read only in that case, since gtest evaluates the streamed message only when the check
// fails.
std::string render(const Markdown& m, std::string_view in) {
  std::string out;
  auto st = m.Convert(in, &out);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The views point into string literals, which live as long as the program. A view made from a
// plain literal ends at its first zero byte, so an input with a NUL inside would need an explicit
// length.
struct Case {
  const char* name;
  std::string_view markdown;
  std::string_view html;
};

// Markdown in, the reader's HTML out.
const Case kCases[] = {
    {"empty", "", ""},
    {"blank lines only", "\n\n  \n", ""},
    {"paragraph", "Hello", "<p>Hello</p>\n"},
    {"double quotes", "\"Hi,\" she said.", "<p>&ldquo;Hi,&rdquo; she said.</p>\n"},
    {"single quotes", "'Hi' she said.", "<p>&lsquo;Hi&rsquo; she said.</p>\n"},
    {"nested quotes", "\"She said 'no' to him.\"",
     "<p>&ldquo;She said &lsquo;no&rsquo; to him.&rdquo;</p>\n"},
    {"apostrophes in words", "It's the cat's toy, isn't it? O'Brien's.",
     "<p>It&rsquo;s the cat&rsquo;s toy, isn&rsquo;t it? O&rsquo;Brien&rsquo;s.</p>\n"},
    {"apostrophe after a quote", "\"The dogs' bowls,\" he said.",
     "<p>&ldquo;The dogs&rsquo; bowls,&rdquo; he said.</p>\n"},
    {"dashes", "pages 10--20 --- or not", "<p>pages 10&ndash;20 &mdash; or not</p>\n"},
    {"ellipsis", "Wait... what", "<p>Wait&hellip; what</p>\n"},
    {"guillemets", "a <<Fireball>> b >> c << d",
     "<p>a &laquo;Fireball&raquo; b &raquo; c &laquo; d</p>\n"},
    {"guillemets before a tag-like name", "<<Skill Acquired>> x <<<b>y",
     "<p>&laquo;Skill Acquired&raquo; x &laquo;&lt;b&gt;y</p>\n"},
    {"escaped quotes stay straight", "\\\"plain\\\" and \\'this\\'",
     "<p>&quot;plain&quot; and 'this'</p>\n"},
    {"typographic characters in the source",
     "\xE2\x80\x9C"
     "a"
     "\xE2\x80\x9D \xE2\x80\x98"
     "b"
     "\xE2\x80\x99 \xE2\x80\x93 \xE2\x80\x94 "
     "\xE2\x80\xA6 \xC2\xAB"
     "c"
     "\xC2\xBB",
     "<p>&ldquo;a&rdquo; &lsquo;b&rsquo; &ndash; &mdash; &hellip; &laquo;c&raquo;</p>\n"},
    {"code span untouched", "say `\"q\" -- 'x'... <<y>>` now",
     "<p>say <code>&quot;q&quot; -- 'x'... &lt;&lt;y&gt;&gt;</code> now</p>\n"},
    {"fenced code untouched", "```text more\n\"q\" -- 'x'... <<y>> <b>\n```",
     "<pre><code class=\"language-text\">&quot;q&quot; -- 'x'... &lt;&lt;y&gt;&gt; "
     "&lt;b&gt;\n</code></pre>\n"},
    {"indented code untouched", "    it's -- \"so\"\n",
     "<pre><code>it's -- &quot;so&quot;\n</code></pre>\n"},
    {"pipe table",
     "| Name | Level | HP |\n|:-----|:-----:|---:|\n| Lin \"Feng\" | *3* | 10 |\n| Mo |\n",
     "<table>\n<thead>\n<tr>\n<th style=\"text-align: left\">Name</th>\n"
     "<th style=\"text-align: center\">Level</th>\n<th style=\"text-align: right\">HP</th>\n"
     "</tr>\n</thead>\n<tbody>\n<tr>\n<td style=\"text-align: left\">Lin &ldquo;Feng&rdquo;</td>\n"
     "<td style=\"text-align: center\"><em>3</em></td>\n<td style=\"text-align: right\">10</td>\n"
     "</tr>\n<tr>\n<td style=\"text-align: left\">Mo</td>\n<td style=\"text-align: center\"></td>\n"
     "<td style=\"text-align: right\"></td>\n</tr>\n</tbody>\n</table>\n"},
    {"table without body rows", "| a |\n|---|\n\nafter",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n<p>after</p>\n"},
    {"raw block HTML shown as text", "<div class=\"x\">\n<b>bold</b>\n</div>\n\nafter",
     "<p>&lt;div class=&quot;x&quot;&gt;\n&lt;b&gt;bold&lt;/b&gt;\n&lt;/div&gt;</p>\n<p>after</p>\n"},
    {"raw inline HTML shown as text",
     "a <span onclick=\"x()\">b</span> <img src=x onerror=alert(1)> c",
     "<p>a &lt;span onclick=&quot;x()&quot;&gt;b&lt;/span&gt; &lt;img src=x onerror=alert(1)&gt; "
     "c</p>\n"},
    {"a system message is not taken for a tag", "<Skill Acquired: Fireball>\n\nYou gained <Level 3>.",
     "<p>&lt;Skill Acquired: Fireball&gt;</p>\n<p>You gained &lt;Level 3&gt;.</p>\n"},
    {"HTML comment shown as text", "a <!-- note --> b\n\n<!--\nblock\n-->",
     "<p>a &lt;!-- note --&gt; b</p>\n<p>&lt;!--\nblock\n--&gt;</p>\n"},
    {"script block shown as text", "<script>alert(1)</script>\n\ntext",
     "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n<p>text</p>\n"},
    {"script in a paragraph shown as text", "x <script>alert(\"1\")</script> y",
     "<p>x &lt;script&gt;alert(&ldquo;1&rdquo;)&lt;/script&gt; y</p>\n"},
    {"template braces are text", "{{.Title}} and {{%AUTOESCAPE context=\"HTML\"}}",
     "<p>{{.Title}} and {{%AUTOESCAPE context=&ldquo;HTML&rdquo;}}</p>\n"},
    {"unsafe link schemes",
     "[a](javascript:alert(1)) [b](JavaScript:alert(1)) [c](vbscript:x) [d](file:///etc/passwd) "
     "[e](data:text/html,<b>) [f](&#106;avascript:alert(1))",
     "<p><a href=\"\">a</a> <a href=\"\">b</a> <a href=\"\">c</a> <a href=\"\">d</a> "
     "<a href=\"\">e</a> <a href=\"\">f</a></p>\n"},
    {"unsafe image address", "![x](javascript:alert(1)) ![y](data:image/svg+xml,<svg>)",
     "<p><img src=\"\" alt=\"x\"> <img src=\"\" alt=\"y\"></p>\n"},
    {"safe addresses encoded",
     "[a](<http://h/p q?x=1&y='z'> \"T & \\\"t\\\"\") ![i](data:image/png;base64,AAA=) "
     "[b](/caf\xC3\xA9#s)",
     "<p><a href=\"http://h/p%20q?x=1&amp;y=&#x27;z&#x27;\" title=\"T &amp; &quot;t&quot;\">a</a> "
     "<img src=\"data:image/png;base64,AAA=\" alt=\"i\"> <a href=\"/caf%C3%A9#s\">b</a></p>\n"},
    {"autolink", "<https://example.com/a>",
     "<p><a href=\"https://example.com/a\">https://example.com/a</a></p>\n"},
    {"image with title and marked-up description", "![a \"b\" *c* `d`](/c.png \"T\")",
     "<p><img src=\"/c.png\" alt=\"a &ldquo;b&rdquo; c d\" title=\"T\"></p>\n"},
    {"thematic breaks", "a\n\n---\n\n***\nb", "<p>a</p>\n<hr>\n<hr>\n<p>b</p>\n"},
    {"soft and hard line breaks", "one\ntwo\\\nthree  \nfour",
     "<p>one\ntwo<br>\nthree<br>\nfour</p>\n"},
    {"entities in text", "AT&T < 5 > 3 &amp; &copy; &lt;b&gt; &bogus;",
     "<p>AT&amp;T &lt; 5 &gt; 3 &amp; \xC2\xA9 &lt;b&gt; &amp;bogus;</p>\n"},
    {"non-ASCII text", "Caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
     "<p>Caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</p>\n"},
    {"invalid UTF-8 replaced",
     "a\xFF"
     "b",
     "<p>a\xEF\xBF\xBD"
     "b</p>\n"},
    {"headings without ids", "# 1 Chapter 1: Dawn 2 years ago\n\n## \"Part\" two\n\nHello",
     "<h1>1 Chapter 1: Dawn 2 years ago</h1>\n<h2>&ldquo;Part&rdquo; two</h2>\n<p>Hello</p>\n"},
    {"emphasis", "*a* _b_ **c** __d__ ***e***",
     "<p><em>a</em> <em>b</em> <strong>c</strong> <strong>d</strong> "
     "<em><strong>e</strong></em></p>\n"},
    {"tight and loose lists", "- a\n- b\n\n3. c\n\n4. d",
     "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol start=\"3\">\n<li>\n<p>c</p>\n</li>\n<li>\n"
     "<p>d</p>\n</li>\n</ol>\n"},
    {"block quote", "> \"a\"\n>\n> > b",
     "<blockquote>\n<p>&ldquo;a&rdquo;</p>\n<blockquote>\n"
     "<p>b</p>\n</blockquote>\n</blockquote>\n"},
};

// The loop goes on after a mismatch, so one run reports each row that differs; the trace adds the
// row's name to the failure, which would otherwise show only the shared EXPECT_EQ line.
TEST(MarkdownTest, RendersHTML) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(Md(), c.markdown), c.html);
  }
}

// The destination starts with a tag that ends no line. The renderer notes the length it starts at,
// here 9, and puts a line feed before a block only if it has itself written something since.
// Looking at the last character alone would give "<article>", a line feed, then "<p>".
TEST(MarkdownTest, AppendsToTheDestination) {
  std::string out = "<article>";
  ASSERT_TRUE(Md().Convert("a\n\n---", &out));
  EXPECT_EQ(out, "<article><p>a</p>\n<hr>\n");
}

// Checks each document, placed in an XHTML body element, with a real XML
// parser; returns one line per document: "ok" or the parser's complaint.
std::vector<std::string> xmlVerdicts(const std::vector<std::string>& docs) {
  // A JSON array keeps the documents apart, as they hold line feeds and quotes of their own.
  Json list = Json::array();
  for (const auto& d : docs) list.push_back(d);
  // The body element gives each document the single root that XML demands, even when it is empty
  // or has several blocks. The parser loads no HTML entity definitions, so named references such
  // as &ldquo; are errors to it. Each document prints exactly one line, in input order.
  const char* script =
      "import json, sys, xml.etree.ElementTree as ET\n"
      "for d in json.loads(sys.stdin.read()):\n"
      "    try:\n"
      "        ET.fromstring('<body xmlns=\"http://www.w3.org/1999/xhtml\">' + d + '</body>')\n"
      "        print('ok')\n"
      "    except ET.ParseError as e:\n"
      "        print('bad: %s' % e)\n";
  auto res = testutil::RunCommand({"/usr/bin/python3", "-c", script}, {}, EncodeJSON(list));
  // A failing script doesn't stop here: the lines it printed are still returned, and the caller's
  // size check catches those missing.
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes only lines closed by a line feed: "ok\nok\n" gives two entries and no empty third one.
  for (size_t nl; (nl = res.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(res.out.substr(start, nl - start));
  }
  return lines;
}

// Verdicts are matched to documents by position: the table's rows come first, at 0 to n - 1, then
// the control characters at n, and the two HTML documents at n + 1 and n + 2. A document added in
// between shifts the indexes used below.
TEST(MarkdownTest, XHTMLIsWellFormed) {
  std::vector<std::string> docs;
  for (const Case& c : kCases) docs.push_back(render(MdXHTML(), c.markdown));
  // Characters XML does not allow, and the checker's own control: HTML's
  // forms must be refused.
  docs.push_back(render(MdXHTML(),
                        "a\x01"
                        "b\x0C"
                        "c \xEF\xBF\xBE \xEF\xBF\xBF \\\x7F"));
  // HTML's <hr> is never closed, so in XML the body's end tag doesn't match the open element.
  docs.push_back(render(Md(), "a\n\n---"));
  // XML predefines only amp, lt, gt, quot and apos, so HTML's named curly quotes are undefined
  // there.
  docs.push_back(render(Md(), "\"q\""));
  std::vector<std::string> verdicts = xmlVerdicts(docs);
  // An assertion, as the lines below index verdicts by the positions in docs and would run past
  // its end if any were missing.
  ASSERT_EQ(verdicts.size(), docs.size());
  size_t n = std::size(kCases);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(verdicts[i], "ok") << kCases[i].name << ": " << docs[i];
  EXPECT_EQ(verdicts[n], "ok") << docs[n];
  // These two must fail: a checker that answered "ok" to everything would make the checks above
  // worthless.
  EXPECT_NE(verdicts[n + 1], "ok") << "the checker took <hr>";
  EXPECT_NE(verdicts[n + 2], "ok") << "the checker took &ldquo;";
}

// Well-formedness alone would let wrong characters through, so this fixes the exact bytes: empty
// elements end in "/>", typographic marks become decimal references (U+201C is 8220), and
// characters XML forbids become U+FFFD, in code spans too.
TEST(MarkdownTest, XHTMLForm) {
  const struct {
    // A hex escape takes in all the hex digits after it, so "a\x01" and "b" are separate literals:
    // written together, \x01b would be read as one escape.
    std::string_view markdown;
    std::string_view xhtml;
  } cases[] = {
      {"a\n\n---", "<p>a</p>\n<hr/>\n"},
      {"a\\\nb", "<p>a<br/>\nb</p>\n"},
      {"![a \"b\"](/c.png \"T\")",
       "<p><img src=\"/c.png\" alt=\"a &#8220;b&#8221;\" title=\"T\"/></p>\n"},
      {"![x](/y.png)", "<p><img src=\"/y.png\" alt=\"x\"/></p>\n"},
      {"\"a\" 'b' it's -- --- ... <<c>> \xE2\x80\x94",
       "<p>&#8220;a&#8221; &#8216;b&#8217; it&#8217;s &#8211; &#8212; &#8230; &#171;c&#187; "
       "&#8212;</p>\n"},
      {"AT&T <b>x</b> `<<`", "<p>AT&amp;T &lt;b&gt;x&lt;/b&gt; <code>&lt;&lt;</code></p>\n"},
      {"a\x01"
       "b\x0C"
       "c \xEF\xBF\xBE",
       "<p>a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c \xEF\xBF\xBD</p>\n"},
      {"`\x01`", "<p><code>\xEF\xBF\xBD</code></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(render(MdXHTML(), c.markdown), c.xhtml);
  }
  // HTML keeps control characters as they are.
  EXPECT_EQ(render(Md(),
                   "a\x01"
                   "b"),
            "<p>a\x01"
            "b</p>\n");
}

// Even threads use the HTML converter and odd ones the XHTML converter, 50 conversions each, all
// sharing the same two objects. The expected texts come from converting the joined document on one
// thread first, not from joining the table's html column.
TEST(MarkdownTest, ConcurrentConversionsAgree) {
  std::string doc;
  for (const Case& c : kCases) doc.append(c.markdown).append("\n\n");
  const std::string html = render(Md(), doc);
  const std::string xhtml = render(MdXHTML(), doc);
  // If both forms were equal, a thread that got the other converter's output would go unnoticed.
  ASSERT_NE(html, xhtml);
  std::vector<std::jthread> threads;
  // One counter per thread, sized before any thread starts, so each writes its own element without
  // a lock. A vector<bool> would not do, as its elements share bytes.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the other locals are captured
    // by reference and must outlive the threads.
    threads.emplace_back([&, t] {
      const Markdown& m = t % 2 ? MdXHTML() : Md();
      const std::string& want = t % 2 ? xhtml : html;
      for (int i = 0; i < 50; ++i) {
        std::string out;
        if (!m.Convert(doc, &out) || out != want) ++wrong[t];
      }
    });
  }
  // Destroying a jthread joins it, so this waits for all eight. Reading the counters before that
  // would be a data race.
  threads.clear();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// One byte over the limit is the smallest size that must be refused. The limit is 256 MiB,
// 268435456 bytes, so the message names 268435457.
TEST(MarkdownTest, RefusesAnOversizedDocument) {
  // Untouched anonymous pages: the size is refused before a byte is read.
  size_t size = Markdown::kMaxInput + 1;
  // Mapping address space without reserving memory lets the view have its full length at almost no
  // cost, where a std::string of that size would have to be filled.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string out = "kept";
  auto st = Md().Convert(std::string_view(static_cast<const char*>(p), size), &out);
  // Unmapped before the assertion that follows, which could return early and leave the mapping
  // behind. The view passed to Convert must not be used from here on.
  munmap(p, size);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "markdown: document of 268435457 bytes exceeds the limit of 268435456 bytes");
  // A refused document leaves the destination as it was, with nothing appended or cleared.
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace quillery::markdown
