// The EPUB download and the OPDS catalogue end to end: the real binary
// scrapes a book from the stand-in site and serves it; Debian's epubcheck
// validates the EPUB, and python3-feedparser and an XML parser read the
// feeds of a 1,000-book library the way e-reader apps do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testutil/fake_process.h"
#include "writer/book_files.h"
#include "writer/writer.h"

namespace quillery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunCommand;

const std::string kBinary = std::string(QUILLERY_BINARY_DIR) + "/quillery";
// The Python scripts do the reading that the C++ side only judges by exit status; their output is
// shown when a check fails.
const std::string kCheck = std::string(QUILLERY_SOURCE_DIR) + "/tests/integration/opds_check.py";
const char kEpubcheck[] = "/usr/share/java/epubcheck.jar";
const std::string kTools =
    std::string(QUILLERY_SOURCE_DIR) + "/tests/integration/reader_tools_check.py";
const std::string kAce = std::string(QUILLERY_SOURCE_DIR) + "/tests/ace/node_modules/.bin/ace-cli";

// `quillery serve` over a library, on a free loopback port, until destroyed.
class Serve {
 public:
  // source: the source site's address, whose covers are fetched wherever it is.
  explicit Serve(const std::string& root, const std::string& source = "") : port_(quillery::testutil::FreeLoopbackPort()) {
    // Starts the server and waits until it answers. A constructor cannot use ASSERT macros, so
    // failure only leaves ready_ false, and each test must check ready() before sending requests.
    std::string addr = "SCRAPER_HTTP_ADDR=127.0.0.1:" + std::to_string(port_);
    std::string lib = "SCRAPER_STATIC_ROOT=" + root;
    pid_ = fork();
    // The child changes its own environment, which leaves the test process untouched, and then
    // becomes the server. Variables not set here are inherited.
    if (pid_ == 0) {
      setenv("SCRAPER_HTTP_ADDR", addr.substr(addr.find('=') + 1).c_str(), 1);
      setenv("SCRAPER_STATIC_ROOT", root.c_str(), 1);
      setenv("LOG_LEVEL", "warn", 1);
      if (!source.empty()) setenv("SCRAPER_SOURCE_URL", source.c_str(), 1);
      execl(kBinary.c_str(), kBinary.c_str(), "serve", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves at once, without running the exit handlers or
      // flushing the stream buffers copied from the test process.
      _exit(127);
    }
    // The steady clock keeps the limit of 20 seconds independent of changes to the system time.
    // Requests made before the server listens do not give 200 and are tried again after 20 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (testutil::HttpRequest("GET", url() + "/health").status == 200) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Serve() {
    // Covers a failed fork: with a pid of -1, kill would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    // Waits for the server to end and reaps it, so it no longer uses the library when the fixture
    // removes the directory.
    waitpid(pid_, &st, 0);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Only the directory belongs to the fixture. The site and the server are locals of the test
// bodies, so they are gone before TearDown deletes the files they work on.
class ExportIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::MakeTempDir(); }
  void TearDown() override { testutil::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(ExportIntegrationTest, EPUBOfAScrapedBookPassesEpubcheck) {
  // These three values repeat the title, author and summary of the JSON below, here with C++
  // escapes. They are what the check script is told to expect, so both places must change
  // together.
  const std::string title = "<b>Bold</b> & <script>alert('t')</script> \"Quoted\" Caf\xC3\xA9";
  const std::string author = "A <u>&</u> B";
  const std::string summary =
      "Line <i>one</i> & <script>x()</script>\nSecond line \xC3\xBCn\xC3\xAF";
  {
    // The block closes the file, which writes out its buffer before the site starts and reads it.
    std::ofstream cfg(dir_ + "/site.json");
    // The literals are raw, so the backslashes reach the JSON parser: \n becomes a line break
    // inside the value. Several paragraphs only look like Markdown tables, quotes, links or
    // images, and must come out as the plain text they are on the page.
    cfg << R"({"books": [{"slug": "rich-book", "chapters": 5,)"
        << R"( "title": "<b>Bold</b> & <script>alert('t')</script> \"Quoted\" Café",)"
        << R"( "author": "A <u>&</u> B", "genres": ["Fantasy", "<Sci> & Fi"],)"
        << R"( "summary": "Line <i>one</i> & <script>x()</script>\nSecond line ünï",)"
        << R"( "extra_blocks": [)"
        << R"({"html": "<p>| Stat | Value |\n|---|---|\n| STR | 10 &lt; 12 |\n| Café | naïve — 日本語 |</p>"},)"
        << R"({"html": "<p>&gt; \"Run!\" she said -- 'now' &amp; fast...</p>"},)"
        << R"({"html": "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><p>&lt;img src=x onerror=alert(2)&gt; 1 &lt; 2 &amp;&amp; 3</p>"},)"
        << R"({"html": "<p>[System](notice) ![map](http://example.com/map.png) [web](https://example.com/)</p>"},)"
        // Every structure a chapter keeps, nested, with markup characters in its text.
        << R"({"html": "<table><caption>Status</caption><thead><tr><th>Stat</th><th>Value</th></tr></thead>)"
        << R"(<tbody><tr><td>STR</td><td>12 | x</td></tr><tr><td>AGI *</td></tr></tbody></table>)"
        << R"(<ul><li>one<ul><li>nested <a href='https://example.com/x?a=1&amp;b=2'>link</a></li></ul></li>)"
        << R"(<li><table><tr><td>in</td><td>list</td></tr></table></li></ul><ol start='2'><li>two</li></ol>)"
        << R"(<blockquote><p>quoted &lt;b&gt;</p><blockquote>deeper</blockquote><ul><li>q item</li></ul></blockquote>)"
        << R"(<pre>code ``` &lt;b&gt; * _\n  indented</pre>)"
        << R"(<p>&lt;Skill Acquired: Fireball&gt; <img src='/i.png' alt='a map'> 2 * 3 * 4 # )"
        << R"(<a href='mailto:a@b.test'>mail</a> <a href='/rel'>rel</a></p>"}]}]})";
  }
  testutil::FakeProcess site("source_site.py", {"--config", dir_ + "/site.json"});
  ASSERT_TRUE(site.ok());
  std::string lib = dir_ + "/lib";
  // The scrape has to finish first, since the server started below works on the library it leaves
  // behind. With both strategies set to direct, no browser is needed.
  auto run = RunCommand(
      {kBinary, "run", "--url", site.url() + "/book/rich-book"},
      {"SCRAPER_SOURCE_URL=" + site.url(), "SCRAPER_STATIC_ROOT=" + lib,
       "BROWSERLESS_STRATEGY=direct", "BROWSERLESS_URL_STRATEGY=direct", "LOG_LEVEL=warn"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  Serve serve(lib, site.url());
  ASSERT_TRUE(serve.ready());
  // Asks for the numbered address directly; the one without a number answers with a redirect.
  auto got = testutil::HttpRequest("GET", serve.url() + "/books/rich-book/epub/5");
  ASSERT_EQ(got.status, 200);
  std::string file = dir_ + "/rich.epub";
  // Binary mode keeps the bytes of the archive as they came, and the temporary stream is closed
  // before epubcheck opens the file.
  std::ofstream(file, std::ios::binary) << got.body;

  auto check = RunCommand({"/usr/bin/java", "-jar", kEpubcheck, file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out + check.err, HasSubstr("No errors or warnings detected."));
  EXPECT_THAT(check.out + check.err, HasSubstr("0 fatals / 0 errors / 0 warnings"));

  // Each --text value is a piece of text as the reader should see it, not as the page spelled it.
  // The straight quotes around Run! are expected as curly ones, the image appears as its
  // alternative text "a map", and the links leave only "mail rel". The line break and the indent
  // inside pre must survive.
  auto xml = RunCommand({"/usr/bin/python3",
                         kCheck,
                         "epub",
                         file,
                         "--title",
                         title,
                         "--author",
                         author,
                         "--summary",
                         summary,
                         "--text",
                         "10 < 12",
                         "--text",
                         "naïve — 日本語",
                         "--text",
                         "1 < 2 && 3",
                         "--text",
                         "\u201cRun!\u201d",
                         "--text",
                         "[System](notice) ![map](http://example.com/map.png) [web](https://example.com/)",
                         "--text",
                         "12 | x",
                         "--text",
                         "AGI *",
                         "--text",
                         "nested link",
                         "--text",
                         "quoted <b>",
                         "--text",
                         "code ``` <b> * _\n  indented",
                         "--text",
                         "<Skill Acquired: Fireball> a map 2 * 3 * 4 # mail rel"});
  EXPECT_EQ(xml.status, 0) << xml.out << xml.err;
  // The cover was fetched once and kept beside the book.
  EXPECT_TRUE(std::ifstream(lib + "/rich-book/cover.gif").good());
}

TEST_F(ExportIntegrationTest, CatalogueOfAThousandBooksReadsAsAtomAndPagesOnce) {
  std::string lib = dir_ + "/lib";
  // Fills the library through the writer itself, as scraping a thousand books would add nothing to
  // a test of the feeds.
  auto w = writer::New(lib);
  for (int i = 0; i < 1000; ++i) {
    scraper::BookMeta m;
    m.Slug = "book-" + std::to_string(i);
    // Repeated titles: only the slug orders them.
    m.Title = "Novel " + std::to_string(i % 400);
    // Books 0, 10, up to 990 get this author, which makes 100. Book 7 is not among them, so
    // rewriting it below with "Quill" in its author adds one match and gives the 101 of the
    // search.
    m.Author = i % 10 == 0 ? "Jane Quill" : "Author " + std::to_string(i % 7);
    m.Summary = "Summary of book " + std::to_string(i) + ".";
    m.Genres = {"Fantasy"};
    ASSERT_TRUE(w->WriteMetadata(m));
    scraper::Chapter c;
    c.Ref.Number = 1;
    c.Ref.Title = "1 Chapter 1";
    c.Text = "Text.";
    ASSERT_TRUE(w->WriteChapter(m.Slug, c));
  }
  // A few books with kept covers: their feed entries carry image links.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!"
                        "\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                        "\x02\x02D\x01\x00;",
                        43);
  // The image holds zero bytes, so the string above is built with its length of 43; without it,
  // the string would end at the first zero, after seven bytes.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer::WriteCover(*w, "book-" + std::to_string(i), gif));
  // A long book, whose EPUB a HEAD must not build.
  {
    // The one book outside the loop, which brings the library to 1001 books.
    scraper::BookMeta m;
    m.Slug = "book-long";
    m.Title = "Novel long";
    m.Author = "Author 1";
    ASSERT_TRUE(w->WriteMetadata(m));
    for (int n = 1; n <= 3000; ++n) {
      scraper::Chapter c;
      c.Ref.Number = n;
      c.Ref.Title = std::to_string(n) + " Chapter " + std::to_string(n);
      c.Text = "Text of a long chapter.";
      ASSERT_TRUE(w->WriteChapter(m.Slug, c));
    }
  }
  // Writes book-7 a second time under the same slug, so the total stays the same. This must come
  // after the loop, which would otherwise overwrite the odd metadata with the ordinary one.
  scraper::BookMeta odd;
  odd.Slug = "book-7";
  odd.Title = "<script>alert('t')</script> & \"T\" \xC3\xBC";
  odd.Author = "<b>Jane</b> & Quill";
  odd.Summary = "<img src=x onerror=alert(1)>\nline two & <i>more</i>";
  ASSERT_TRUE(w->WriteMetadata(odd));

  // Started only now, when the library is complete, so the feeds do not change while the script
  // pages through them.
  Serve serve(lib);
  ASSERT_TRUE(serve.ready());
  // 100 authors named Jane Quill, and the odd one whose author holds "Quill".
  auto r = RunCommand({"/usr/bin/python3", kCheck, "feeds", serve.url(), "--books", "1001",
                       "--book", odd.Slug, odd.Title, odd.Author, odd.Summary, "--search", "quill",
                       "101", "--images", "4", "--head", "book-long"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Takes one book with a cover and one without, since the two give different EPUBs. epubcheck is
// required, while Ace and calibre are used only where they are installed.
TEST_F(ExportIntegrationTest, EPUBsPassAceEpubcheckUsageAndCalibre) {
  {
    std::ofstream cfg(dir_ + "/site.json");
    cfg << R"({"books": [{"slug": "covered", "chapters": 4, "title": "Covered Book",)"
        << R"( "author": "Jane Quill", "genres": ["Fantasy"], "summary": "With a cover."},)"
        << R"( {"slug": "plain", "chapters": 3, "title": "Plain Book", "author": "Solo",)"
        << R"( "missing": ["cover"]}]})";
  }
  testutil::FakeProcess site("source_site.py", {"--config", dir_ + "/site.json"});
  ASSERT_TRUE(site.ok());
  std::string lib = dir_ + "/lib";
  for (const char* slug : {"covered", "plain"}) {
    // Both runs share one library directory, so the second adds its book beside the first.
    auto run = RunCommand(
        {kBinary, "run", "--url", site.url() + "/book/" + slug},
        {"SCRAPER_SOURCE_URL=" + site.url(), "SCRAPER_STATIC_ROOT=" + lib,
         "BROWSERLESS_STRATEGY=direct", "BROWSERLESS_URL_STRATEGY=direct", "LOG_LEVEL=warn"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  // The scrape kept the cover and its thumbnail.
  EXPECT_TRUE(std::ifstream(lib + "/covered/cover.gif").good());
  EXPECT_TRUE(std::ifstream(lib + "/covered/thumbnail.jpg").good());
  Serve serve(lib);
  ASSERT_TRUE(serve.ready());
  const bool ace = access(kAce.c_str(), X_OK) == 0;
  const bool calibre = access("/usr/bin/ebook-convert", X_OK) == 0;
  for (const char* slug : {"covered", "plain"}) {
    SCOPED_TRACE(slug);
    auto to = testutil::HttpRequest("GET", serve.url() + "/books/" + slug + "/epub");
    // The redirect is not followed by HttpRequest, so the test does it by hand. The address is
    // appended to the server's own, so Location has to be a path.
    ASSERT_EQ(to.status, 302);
    auto got = testutil::HttpRequest("GET", serve.url() + to.header("Location"));
    ASSERT_EQ(got.status, 200);
    std::string file = dir_ + "/" + slug + ".epub";
    std::ofstream(file, std::ios::binary) << got.body;

    // -u makes epubcheck print its usage messages as well; without it, the codes looked for below
    // would be absent whatever the book holds.
    auto check = RunCommand({"/usr/bin/java", "-jar", kEpubcheck, "-u", file});
    std::string out = check.out + check.err;
    EXPECT_EQ(check.status, 0) << out;
    EXPECT_THAT(out, HasSubstr("No errors or warnings detected."));
    // The usage messages about landmarks and the cover page are gone.
    for (const char* code : {"ACC-008", "OPF-058", "OPF-059"}) {
      EXPECT_THAT(out, Not(HasSubstr(code))) << out;
    }
    if (ace) {
      auto r = RunCommand({"/usr/bin/python3", kTools, "ace", file, kAce});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (calibre) {
      // The slug is wrapped in std::string because == on two char pointers would compare addresses
      // instead of text.
      auto r = RunCommand({"/usr/bin/python3", kTools, "calibre", file,
                           std::string(slug) == "covered" ? "Covered Book" : "Plain Book",
                           std::string(slug) == "covered" ? "Jane Quill" : "Solo", "eng"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  // The skips stand at the end because GTEST_SKIP returns from the test: here all other checks
  // have already run, and a failure among them still counts as one. When both tools are absent,
  // only the first message appears.
  if (!ace) GTEST_SKIP() << "DAISY Ace is not installed (tests/ace: npm ci); Ace was not run";
  if (!calibre) GTEST_SKIP() << "calibre is not installed; its conversion was not checked";
}

}  // namespace
}  // namespace quillery
