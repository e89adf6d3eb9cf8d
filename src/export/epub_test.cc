// The EPUB builder on its own: the archive's form, the documents' content and
// escaping, and failures.
#include "export/epub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "export/xml.h"

namespace quillery::exports {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What a test needs to know of an archive. The maps are sorted by name and hold the last of two
// entries with one name, so order and repeats show only in names; raw is kept for checks at fixed
// byte offsets.
struct Unzipped {
  std::vector<std::string> names;  // in archive order
  std::map<std::string, std::string> files;
  std::map<std::string, int> methods;
  std::string raw;  // the archive's bytes
};

// A temporary file, removed at once; the descriptor is the file.
struct TempFile {
  // Unlinking leaves the open descriptor as the only hold on the file, so nothing stays in /tmp
  // even when a test aborts. Hold it as a local and do not copy it: a copy would close the same
  // descriptor a second time.
  TempFile() {
    // A writable array, not a pointer to a literal, because mkstemp puts the chosen name in place
    // of the X's.
    char path[] = "/tmp/epub-test-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
  }
  ~TempFile() { close(fd); }
  int fd = -1;
};

// Reads the whole file into memory and opens the archive from there. When it cannot be opened, the
// failure is recorded and a result with only raw filled is returned, so the caller's own checks
// fail instead of the test crashing.
Unzipped unzip(int fd) {
  Unzipped u;
  off_t size = lseek(fd, 0, SEEK_END);
  u.raw.resize(static_cast<size_t>(size));
  // pread takes its own offset, so it does not matter that the seek above left the file position
  // at the end.
  EXPECT_EQ(pread(fd, u.raw.data(), u.raw.size(), 0), size);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it remains u.raw's memory, which must stay in place
  // and unchanged until zip_close.
  zip_source_t* src = zip_source_buffer_create(u.raw.data(), u.raw.size(), 0, &err);
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so an archive
  // whose two records disagree fails here.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  zip_error_fini(&err);
  if (za == nullptr) {
    // A successful open takes over the source and zip_close releases it; only after a failed open
    // does it still belong to this function.
    zip_source_free(src);
    return u;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string name = st.name;
    // st.size is the uncompressed size, so one read of that length yields the whole entry,
    // deflated or stored.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
    zip_fclose(f);
    u.names.push_back(name);
    u.files[name] = data;
    u.methods[name] = st.comp_method;
  }
  zip_close(za);
  return u;
}

// The common fixture. Chapters are listed exactly as the numbers are given, repeats included, and
// tests change single fields afterwards. Modified is a fixed time, 1'700'000'000, which the
// package document must show as 2023-11-14T22:13:20Z.
EPUBBook book(std::vector<int64_t> numbers) {
  EPUBBook b;
  b.Meta.Slug = "the-gate";
  b.Meta.Title = "The Gate";
  b.Meta.Author = "An Author";
  b.Meta.Status = "Ongoing";
  b.Meta.Genres = {"Fantasy", "Action"};
  b.Meta.Summary = "First line.\nSecond line.";
  b.Meta.SourceURL = "https://site.test/book/the-gate";
  b.Modified = std::chrono::system_clock::from_time_t(1'700'000'000);
  for (int64_t n : numbers) b.Chapters.push_back({n, Format("Chapter %d: Title", n), ""});
  return b;
}

// A chapter source whose heading line differs from the listed title by a leading number and an
// age, so a test can tell which of the two was printed. asked, when given, records the numbers in
// call order and must outlive the returned function.
ChapterSource files(std::vector<int64_t>* asked = nullptr) {
  return [asked](int64_t n) -> Result<std::string> {
    if (asked) asked->push_back(n);
    return Format("# %d Chapter %d: Title 2 days ago\n\nText of chapter %d.\n", n, n, n);
  };
}

// The check inside matters for the order comparisons: npos is the largest size_t, so a second part
// that is absent would otherwise pass as coming later.
size_t pos(const std::string& doc, const std::string& part) {
  size_t at = doc.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return at;
}

TEST(EPUBTest, ArchiveHasMimetypeFirstStoredAndOneDocumentPerChapterInOrder) {
  TempFile tmp;
  std::vector<int64_t> asked;
  // The listing is in number order; a number found twice is written once.
  ASSERT_TRUE(WriteEPUB(book({1, 2, 10, 10}), files(&asked), tmp.fd));
  Unzipped u = unzip(tmp.fd);
  ASSERT_FALSE(u.names.empty());

  // "mimetype" is the first local file, stored, without extra field.
  EXPECT_EQ(u.names[0], "mimetype");
  EXPECT_EQ(u.methods["mimetype"], ZIP_CM_STORE);
  EXPECT_EQ(u.files["mimetype"], "application/epub+zip");
  // 58 is the 30 bytes of a fixed local header, the 8 of the name "mimetype" and the 20 of its
  // content. Reading systems may look for the type at exactly these offsets, which is why the raw
  // bytes are checked and not just libzip's view.
  ASSERT_GE(u.raw.size(), 58u);
  EXPECT_EQ(u.raw.substr(0, 4), std::string("PK\x03\x04", 4));
  // Offset 8 is the low byte of the method and offset 28 that of the extra field's length. An
  // extra field would sit between name and content and push the content off offset 38.
  EXPECT_EQ(u.raw[8], 0);   // compression method: stored
  EXPECT_EQ(u.raw[28], 0);  // extra field length
  EXPECT_EQ(u.raw.substr(30, 28), "mimetypeapplication/epub+zip");

  EXPECT_EQ(u.files["META-INF/container.xml"].find("full-path=\"OEBPS/content.opf\"") !=
                std::string::npos,
            true);
  for (int64_t n : {1, 2, 10}) {
    std::string name = Format("OEBPS/text/chapter-%d.xhtml", n);
    ASSERT_TRUE(u.files.contains(name)) << name;
    EXPECT_EQ(u.methods[name], ZIP_CM_DEFLATE);
    EXPECT_THAT(u.files[name], HasSubstr(Format("<h1>Chapter %d: Title</h1>", n)));
    EXPECT_THAT(u.files[name], HasSubstr(Format("<p>Text of chapter %d.</p>", n)));
    // The heading line is the title, not part of the text.
    EXPECT_THAT(u.files[name], Not(HasSubstr("2 days ago")));
  }
  // Each chapter read once, in order.
  EXPECT_THAT(asked, ElementsAre(1, 2, 10));

  // Navigation, NCX and spine list the chapters in number order.
  const std::string& nav = u.files["OEBPS/nav.xhtml"];
  EXPECT_THAT(nav, HasSubstr("epub:type=\"toc\""));
  EXPECT_LT(pos(nav, "text/chapter-1.xhtml"), pos(nav, "text/chapter-2.xhtml"));
  EXPECT_LT(pos(nav, "text/chapter-2.xhtml"), pos(nav, "text/chapter-10.xhtml"));
  const std::string& ncx = u.files["OEBPS/toc.ncx"];
  // The cover page is 1 and the title page 2, so chapters 1, 2 and 10 take 3, 4 and 5. The
  // repeated 10 takes no place of its own.
  EXPECT_THAT(ncx, HasSubstr("playOrder=\"5\"><navLabel><text>Chapter 10: Title"));
  const std::string& opf = u.files["OEBPS/content.opf"];
  EXPECT_LT(pos(opf, "<itemref idref=\"titlepage\"/>"), pos(opf, "<itemref idref=\"c1\"/>"));
  EXPECT_LT(pos(opf, "<itemref idref=\"c2\"/>"), pos(opf, "<itemref idref=\"c10\"/>"));
  EXPECT_THAT(opf, HasSubstr("<dc:title>The Gate</dc:title>"));
  EXPECT_THAT(opf, HasSubstr("<dc:creator id=\"author\">An Author</dc:creator>\n"
                             "<meta refines=\"#author\" property=\"role\" scheme=\"marc:relators\">"
                             "aut</meta>\n"
                             "<meta refines=\"#author\" property=\"file-as\">Author, An</meta>"));
  EXPECT_THAT(opf, HasSubstr("<dc:subject>Action</dc:subject>"));
  EXPECT_THAT(opf, HasSubstr("<dc:description>First line.\nSecond line.</dc:description>"));
  EXPECT_THAT(opf, HasSubstr("<meta property=\"dcterms:modified\">2023-11-14T22:13:20Z</meta>"));
  EXPECT_THAT(u.files["OEBPS/titlepage.xhtml"], HasSubstr("Status: Ongoing"));
  // Without an image the cover page is the title, and no image is named.
  EXPECT_THAT(u.files["OEBPS/cover.xhtml"], HasSubstr("<h1>The Gate</h1>"));
  EXPECT_THAT(u.files["OEBPS/cover.xhtml"], Not(HasSubstr("<img")));
  EXPECT_THAT(opf, Not(HasSubstr("cover-image")));
}

// The spine's item references in order.
std::vector<std::string> spine(const std::string& opf) {
  // Collects each idref by reading from the end of the opening text to the next quote; a package
  // without item references gives an empty list.
  std::vector<std::string> out;
  const std::string tag = "<itemref idref=\"";
  for (size_t at = opf.find(tag); at != std::string::npos; at = opf.find(tag, at + 1)) {
    size_t from = at + tag.size();
    out.push_back(opf.substr(from, opf.find('"', from) - from));
  }
  return out;
}

TEST(EPUBTest, SpineHasTheSameFrontMatterWithAndWithoutACover) {
  // The same book is written twice with only the cover fields changed, so a difference between the
  // two spines can come from nothing else.
  TempFile plain, covered;
  EPUBBook b = book({1, 2, 5});
  ASSERT_TRUE(WriteEPUB(b, files(), plain.fd));
  // The explicit length of 10 keeps the zero bytes, at which a plain literal would be cut: six
  // bytes of signature, then width 1 and height 1 as little-endian pairs.
  b.CoverData = std::string("GIF89a\x01\x00\x01\x00", 10);
  b.CoverType = {"image/gif", "gif"};
  ASSERT_TRUE(WriteEPUB(b, files(), covered.fd));
  // Chapter i of the listing is spine item i + 3 either way.
  EXPECT_THAT(spine(unzip(plain.fd).files["OEBPS/content.opf"]),
              ElementsAre("cover", "titlepage", "c1", "c2", "c5"));
  EXPECT_THAT(spine(unzip(covered.fd).files["OEBPS/content.opf"]),
              ElementsAre("cover", "titlepage", "c1", "c2", "c5"));
}

TEST(EPUBTest, CoverWhenGiven) {
  TempFile tmp;
  EPUBBook b = book({1});
  // CoverWidth and CoverHeight are left unset, which selects the plain img form of the cover page.
  // The test with a 600 by 900 cover goes through the SVG form.
  b.CoverData = std::string("GIF89a\x01\x00\x01\x00", 10);
  b.CoverType = {"image/gif", "gif"};
  ASSERT_TRUE(WriteEPUB(b, files(), tmp.fd));
  Unzipped u = unzip(tmp.fd);
  EXPECT_EQ(u.files["OEBPS/images/cover.gif"], *b.CoverData);
  EXPECT_THAT(u.files["OEBPS/content.opf"],
              HasSubstr("href=\"images/cover.gif\" media-type=\"image/gif\" "
                        "properties=\"cover-image\""));
  // Without a known size the image is fitted by style alone.
  EXPECT_THAT(u.files["OEBPS/cover.xhtml"], HasSubstr("<img src=\"images/cover.gif\""));
  // The item closes right after its media type: without inline SVG in the cover page it must not
  // carry the svg property.
  EXPECT_THAT(u.files["OEBPS/content.opf"],
              HasSubstr("<item id=\"cover\" href=\"cover.xhtml\" "
                        "media-type=\"application/xhtml+xml\"/>"));
}

TEST(EPUBTest, LibraryTextIsEscapedInEveryDocument) {
  TempFile tmp;
  EPUBBook b = book({1});
  // One string with the markup characters, both kinds of quote and a control character. \x01
  // cannot appear in XML 1.0 even as a character reference, so it has to be replaced and not
  // escaped.
  const std::string payload = "<script>alert('x')</script> & \"q\" \x01";
  b.Meta.Title = "<b>Title</b> " + payload;
  b.Meta.Author = "<i>Author</i>";
  b.Meta.Summary = "Summary " + payload;
  b.Meta.Genres = {"<Genre>"};
  b.Chapters[0].Title = "<em>Chapter</em> " + payload;
  // The chapter text brings its own hostile cases: inline script, a bare less-than sign and
  // ampersand, a control character, and a block that Markdown would normally pass through as raw
  // HTML.
  auto source = [&](int64_t) -> Result<std::string> {
    return "# heading\n\nText <script>alert(1)</script> 1 < 2 & \x02 done.\n\n"
           "<div onclick=\"x()\">raw block</div>\n";
  };
  ASSERT_TRUE(WriteEPUB(b, source, tmp.fd));
  Unzipped u = unzip(tmp.fd);
  int documents = 0;
  for (const auto& [name, data] : u.files) {
    // These two entries hold no text from the library and are not XML, so the escaping rules do
    // not apply to them.
    if (name == "mimetype" || name.ends_with(".css")) continue;
    ++documents;
    EXPECT_THAT(data, Not(HasSubstr("<script"))) << name;
    EXPECT_THAT(data, Not(HasSubstr("<b>"))) << name;
    EXPECT_THAT(data, Not(HasSubstr("<i>"))) << name;
    EXPECT_THAT(data, Not(HasSubstr("<Genre>"))) << name;
    // The searched text ends in a real quote. The escaped form, onclick=&quot;, is harmless as
    // text and is expected further down.
    EXPECT_THAT(data, Not(HasSubstr("onclick=\""))) << name;
    EXPECT_EQ(data.find_first_of(std::string("\x01\x02", 2)), std::string::npos) << name;
  }
  // Keeps the loop from passing without having looked at anything, for instance if documents were
  // renamed or left out.
  EXPECT_EQ(documents, 7);  // container, package, nav, ncx, cover, title page, one chapter
  EXPECT_THAT(u.files["OEBPS/content.opf"],
              HasSubstr("<dc:title>&lt;b&gt;Title&lt;/b&gt; &lt;script&gt;alert(&apos;x&apos;)"
                        "&lt;/script&gt; &amp; &quot;q&quot; \xEF\xBF\xBD</dc:title>"));
  EXPECT_THAT(u.files["OEBPS/nav.xhtml"], HasSubstr("&lt;em&gt;Chapter&lt;/em&gt;"));
  EXPECT_THAT(u.files["OEBPS/text/chapter-1.xhtml"],
              HasSubstr("1 &lt; 2 &amp; \xEF\xBF\xBD done."));
  // Raw HTML in a chapter is shown as its text.
  EXPECT_THAT(u.files["OEBPS/text/chapter-1.xhtml"],
              HasSubstr("<p>&lt;div onclick=&quot;x()&quot;&gt;raw block&lt;/div&gt;</p>"));
}

TEST(EPUBTest, FailsNamingTheChapterThatCannotBeRead) {
  TempFile tmp;
  auto source = [](int64_t n) -> Result<std::string> {
    // Chapter 1 can be read and chapter 2 cannot, so the failure comes midway. The error must
    // carry both the chapter's number and the source's own message.
    if (n == 2) return Fail("no such file");
    return std::string("# x\n\ntext\n");
  };
  auto st = WriteEPUB(book({1, 2, 3}), source, tmp.fd);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("read chapter 2: no such file"));
}

// With no chapters the contents still need an entry to point at, and the title page serves. The
// guide's "text" reference is left out because there is no first chapter for it to name.
TEST(EPUBTest, BookWithoutChaptersListsItsTitlePage) {
  TempFile tmp;
  EPUBBook b = book({});
  b.Meta.Title = "";  // the slug stands in
  ASSERT_TRUE(WriteEPUB(b, files(), tmp.fd));
  Unzipped u = unzip(tmp.fd);
  EXPECT_THAT(u.files["OEBPS/nav.xhtml"], HasSubstr("<a href=\"titlepage.xhtml\">Title page</a>"));
  EXPECT_THAT(u.files["OEBPS/toc.ncx"], HasSubstr("<content src=\"titlepage.xhtml\"/>"));
  EXPECT_THAT(u.files["OEBPS/content.opf"], Not(HasSubstr("type=\"text\"")));
  EXPECT_THAT(u.files["OEBPS/content.opf"], HasSubstr("<dc:title>the-gate</dc:title>"));
}

TEST(XMLEscapeTest, EscapesMarkupAndReplacesWhatXMLCannotHold) {
  // Each invalid byte becomes its own U+FFFD, so FF FE gives two, while U+FFFE, three well-formed
  // bytes that XML does not allow, gives one. Tab, line feed and carriage return pass. The
  // expected text is split before "bel" because a hex escape would swallow the b and e as further
  // digits.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"<a href='x'>&\"", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {std::string("nul\0bel\x07", 8),
       "nul\xEF\xBF\xBD"
       "bel\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x90\x89", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x90\x89"},
      {"bad \xFF\xFE byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"not a char \xEF\xBF\xBE", "not a char \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

TEST(EPUBTest, ContentDispositionNamesTheBook) {
  scraper::BookMeta m;
  m.Slug = "slug";
  m.Title = "Caf\xC3\xA9 \"Q\"/x";
  // The plain filename is ASCII, with one underscore per replaced byte: the two bytes of the
  // accented e give two, each quote and the slash one. filename* carries the real title,
  // percent-encoded, with the slash as %2F.
  EXPECT_EQ(EpubContentDisposition(m),
            "attachment; filename=\"Caf__ _Q__x.epub\"; "
            "filename*=UTF-8''Caf%C3%A9%20%22Q%22%2Fx.epub");
  // A title of blanks counts as none, so the slug names the file.
  m.Title = "  ";
  EXPECT_EQ(EpubContentDisposition(m),
            "attachment; filename=\"slug.epub\"; filename*=UTF-8''slug.epub");
  // Controls and bidi overrides never reach the download name.
  m.Title = std::string("a\0b\x01" "c\xe2\x80\xae" "gpj.exe\xc2\x85", 17);
  // The 17 bytes include a zero byte, \x01, the override U+202E (three bytes) and U+0085 (two
  // bytes). The plain name shows the first three as one, one and three underscores, while the
  // U+0085 at the end leaves nothing; the encoded name drops them all.
  EXPECT_EQ(EpubContentDisposition(m),
            "attachment; filename=\"a_b_c___gpj.exe.epub\"; filename*=UTF-8''abcgpj.exe.epub");
}

}  // namespace
}  // namespace quillery::exports

namespace quillery::exports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts occurrences that do not overlap, as the search resumes after the whole match. part must
// not be empty: the position would then never advance.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// The result owns copies of all the data, so it stays valid after the temporary file is closed on
// return.
Unzipped build(const EPUBBook& b) {
  TempFile tmp;
  EXPECT_TRUE(WriteEPUB(b, files(), tmp.fd));
  return unzip(tmp.fd);
}

TEST(EPUBTest, PackageStatesAccessibilityDateAndLandmarks) {
  struct Case {
    std::string name;
    bool cover;
  } cases[] = {{"without a cover", false}, {"with a cover", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The book starts at chapter 3 so that a "Start" link fixed to chapter 1, or to a position in
    // the list, would be noticed.
    EPUBBook b = book({3, 4});
    // Date is set apart from Modified: 1'600'000'000 must appear as dc:date 2020-09-13T12:26:40Z.
    b.Date = std::chrono::system_clock::from_time_t(1'600'000'000);
    if (c.cover) {
      // Only the eight signature bytes of a PNG, which hold no dimensions. The 600 by 900 expected
      // in the cover page can therefore come only from the two fields set below.
      b.CoverData = std::string("\x89PNG\r\n\x1A\n", 8);
      b.CoverType = {"image/png", "png"};
      b.CoverWidth = 600;
      b.CoverHeight = 900;
    }
    Unzipped u = build(b);
    const std::string& opf = u.files["OEBPS/content.opf"];
    for (const char* m : {"<meta property=\"schema:accessMode\">textual</meta>",
                          "<meta property=\"schema:accessModeSufficient\">textual</meta>",
                          "<meta property=\"schema:accessibilityFeature\">structuralNavigation",
                          "<meta property=\"schema:accessibilityFeature\">tableOfContents",
                          "<meta property=\"schema:accessibilityHazard\">none</meta>",
                          "<meta property=\"schema:accessibilitySummary\">",
                          "<dc:date>2020-09-13T12:26:40Z</dc:date>"}) {
      EXPECT_THAT(opf, HasSubstr(m));
    }
    // An image is there only with a cover, and then with its text alternative.
    EXPECT_EQ(opf.find("schema:accessMode\">visual") != std::string::npos, c.cover);
    // Comparing the search result with c.cover tests both directions: the statement must be there
    // with a cover and absent without one.
    EXPECT_EQ(opf.find("schema:accessibilityFeature\">alternativeText") != std::string::npos,
              c.cover);

    // The guide and the landmarks name the same places; the start is the
    // first chapter, whatever its number.
    const std::string& nav = u.files["OEBPS/nav.xhtml"];
    EXPECT_THAT(nav, HasSubstr("<nav epub:type=\"toc\" role=\"doc-toc\""));
    EXPECT_THAT(nav, HasSubstr("<nav epub:type=\"landmarks\""));
    EXPECT_THAT(nav,
                HasSubstr("<a epub:type=\"bodymatter\" href=\"text/chapter-3.xhtml\">Start</a>"));
    EXPECT_THAT(opf, HasSubstr("<reference type=\"text\" title=\"Start\" "
                               "href=\"text/chapter-3.xhtml\"/>"));
    EXPECT_THAT(nav, HasSubstr("<a epub:type=\"titlepage\" href=\"titlepage.xhtml\">"));
    EXPECT_THAT(opf, HasSubstr("<reference type=\"title-page\""));
    // The cover page is there with or without an image.
    EXPECT_THAT(nav, HasSubstr("<a epub:type=\"cover\" href=\"cover.xhtml\">"));
    EXPECT_THAT(opf, HasSubstr("<reference type=\"cover\" title=\"Cover\" href=\"cover.xhtml\"/>"));
    // Every document of the reading order is in the table of contents.
    EXPECT_EQ(count(nav, "<a href=\"cover.xhtml\">"), 1u);
    EXPECT_EQ(count(u.files["OEBPS/toc.ncx"], "<content src=\"cover.xhtml\"/>"), 1u);
    EXPECT_EQ(count(nav, "<a href=\"titlepage.xhtml\">"), 1u);
    EXPECT_THAT(u.files["OEBPS/text/chapter-3.xhtml"],
                HasSubstr("<section epub:type=\"chapter\" role=\"doc-chapter\">"));
    if (c.cover) {
      // The image in a frame of the page's size, scaled whole by its view box.
      const std::string& page = u.files["OEBPS/cover.xhtml"];
      EXPECT_THAT(page, HasSubstr("viewBox=\"0 0 600 900\" preserveAspectRatio=\"xMidYMid meet\""));
      EXPECT_THAT(page, HasSubstr("<image width=\"600\" height=\"900\" "
                                  "xlink:href=\"images/cover.png\"/>"));
      EXPECT_THAT(page, HasSubstr("aria-label=\"The Gate\""));
      // EPUB 3 requires the svg property in the manifest for a document with inline SVG.
      EXPECT_THAT(opf, HasSubstr("href=\"cover.xhtml\" media-type=\"application/xhtml+xml\" "
                                 "properties=\"svg\""));
      EXPECT_LT(pos(opf, "<itemref idref=\"cover\"/>"), pos(opf, "<itemref idref=\"titlepage\"/>"));
    }
  }
}

// A tag is used after trimming when its pieces fit: the first is of letters and longer than one,
// none is empty or over eight characters, and hyphens separate them. Anything else falls back to
// "en", so a value such as en"> cannot break out of the attribute it is written into.
TEST(EPUBTest, LanguageComesFromTheMetadataWhenItIsATag) {
  struct Case {
    std::string given, used;
  } cases[] = {
      {"", "en"},
      {"fr", "fr"},
      {" pt-BR ", "pt-BR"},
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"English", "English"},  // letters only: a (private) tag, harmless
      {"e", "en"},
      {"en_US", "en"},
      {"en-", "en"},
      {"-en", "en"},
      {"12-en", "en"},
      {"en\"><script>", "en"},
      {"en-toolongpiece", "en"},
  };
  for (const auto& c : cases) {
    scraper::BookMeta m;
    m.Language = c.given;
    EXPECT_EQ(EpubLanguage(m), c.used) << Quote(c.given);
  }
  EPUBBook b = book({1});
  b.Meta.Language = "de-AT";
  Unzipped u = build(b);
  EXPECT_THAT(u.files["OEBPS/content.opf"], HasSubstr("<dc:language>de-AT</dc:language>"));
  // XHTML carries the language twice, as xml:lang for XML parsers and lang for HTML ones, and the
  // two must agree. The NCX is plain XML and has only the first.
  for (const char* doc : {"OEBPS/nav.xhtml", "OEBPS/titlepage.xhtml", "OEBPS/text/chapter-1.xhtml"})
    EXPECT_THAT(u.files[doc], HasSubstr("xml:lang=\"de-AT\" lang=\"de-AT\"")) << doc;
  EXPECT_THAT(u.files["OEBPS/toc.ncx"], HasSubstr("xml:lang=\"de-AT\""));
}

// The last word moves to the front, followed by a comma and the rest. Outer blanks are trimmed but
// inner ones stay, hence the double space in "Mary  Ann". A name without a space, such as one in
// Chinese characters, is left as it is.
TEST(EPUBTest, AuthorSortForm) {
  struct Case {
    std::string name, sorted;
  } cases[] = {
      {"Guiltythree", "Guiltythree"},
      {"Jane Quill", "Quill, Jane"},
      {"  Mary  Ann Evans ", "Evans, Mary  Ann"},
      {"\xE8\x9D\xB4\xE8\x9D\xB6\xE8\x93\x9D", "\xE8\x9D\xB4\xE8\x9D\xB6\xE8\x93\x9D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthorFileAs(c.name), c.sorted) << Quote(c.name);
}

TEST(EPUBTest, LongBookHasItsContentsInGroupsOfAHundred) {
  // The cases sit on both sides of the limit: 100 chapters stay a flat list, and 101 give a second
  // group with a single chapter, labelled with the same number at both ends.
  struct Case {
    size_t chapters;
    std::vector<std::string> groups;  // their labels; none for a flat list
  } cases[] = {
      {100, {}},
      {101, {"Chapters 1\u2013100", "Chapters 101\u2013101"}},
      {250, {"Chapters 1\u2013100", "Chapters 101\u2013200", "Chapters 201\u2013250"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chapters);
    std::vector<int64_t> numbers;
    for (size_t i = 1; i <= c.chapters; ++i) numbers.push_back(static_cast<int64_t>(i));
    Unzipped u = build(book(numbers));
    const std::string& nav = u.files["OEBPS/nav.xhtml"];
    const std::string& ncx = u.files["OEBPS/toc.ncx"];
    // Cuts the document at the end of its first nav, the table of contents, so that the list in
    // the landmarks is not counted with the contents' own lists.
    std::string toc = nav.substr(0, nav.find("</nav>"));
    // Every chapter is listed once, whether grouped or not, and each group
    // leads to its first chapter.
    EXPECT_EQ(count(toc, "<li><a href=\"text/chapter-"), c.chapters + c.groups.size());
    EXPECT_EQ(count(ncx, "<content src=\"text/chapter-"), c.chapters + c.groups.size());
    // One list for the book and one nested list per group.
    EXPECT_EQ(count(toc, "<ol>"), 1 + c.groups.size());
    EXPECT_THAT(ncx, HasSubstr(Format("<meta name=\"dtb:depth\" content=\"%d\"/>",
                                      c.groups.empty() ? 1 : 2)));
    // Point ids count every point, groups included, while the play order skips the groups. For g =
    // 1 the first chapter is 101: two front pages, two group points and 100 earlier chapters come
    // before it, so its id is np-105 and its play order 103.
    for (size_t g = 0; g < c.groups.size(); ++g) {
      int64_t first = static_cast<int64_t>(g * kTOCGroup + 1);
      EXPECT_THAT(toc, HasSubstr(Format("<li><a href=\"text/chapter-%d.xhtml\">%s</a>\n<ol>\n"
                                        "<li><a href=\"text/chapter-%d.xhtml\">",
                                        first, c.groups[g], first)));
      // A group's entry and its first chapter lead to one document and share
      // its place in the play order (the cover page is 1, the title page 2).
      EXPECT_THAT(ncx, HasSubstr(Format("playOrder=\"%d\"><navLabel><text>%s</text></navLabel>"
                                        "<content src=\"text/chapter-%d.xhtml\"/>\n"
                                        "<navPoint id=\"np-%d\" playOrder=\"%d\">",
                                        first + 2, c.groups[g], first, first + 3 + g, first + 2)));
    }
    // The NCX's points nest as the groups do.
    EXPECT_EQ(count(ncx, "<navPoint "), count(ncx, "</navPoint>"));
    // The last chapter's play order is the chapter count plus the two front pages, 252 for 250
    // chapters, however many groups there are.
    EXPECT_THAT(ncx, HasSubstr(Format("playOrder=\"%d\"><navLabel><text>Chapter %d: Title",
                                      c.chapters + 2, c.chapters)));
  }
}

}  // namespace
}  // namespace quillery::exports
