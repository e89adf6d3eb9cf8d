/*
 * Builds the text documents of an EPUB 3 package as strings, without writing files or keeping
 * state between calls. The package document, nav and NCX are made from the same chapter list, and
 * the shared id, title and href helpers keep their references in agreement. The cover and title
 * pages open with xhtmlStart and close with kXHTMLEnd. Titles, authors and other book text pass
 * through xmlEscape, while hrefs and the cover type's strings are inserted as they are.
 */
#include "server/epub_documents.h"

#include "base/format.h"
#include "base/text.h"
#include "server/xml.h"

namespace quillery::server::epub_internal {

namespace {

// Ends inside an open title element, which xhtmlStart fills and closes. The epub namespace is
// declared because the pages use epub:type attributes.
constexpr char kXHTMLHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
    "xml:lang=\"en\" lang=\"en\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>";

// The leading letter makes a valid XML id, which may not start with a digit: 7 gives "c7".
// Manifest and spine must both use this form.
std::string chapterID(int64_t n) { return Format("c%d", n); }

// Used for the package identifier and for the NCX uid, which have to be equal. Changing the rule
// changes the identity that readers see for a book.
std::string identifier(const scraper::BookMeta& m) {
  if (!m.SourceURL.empty()) return m.SourceURL;
  return "urn:quillery:book:" + m.Slug;
}

}  // namespace

// Manifest hrefs are relative to the folder of the package document named here, so "nav.xhtml"
// means OEBPS/nav.xhtml in the archive.
const char kContainer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles>\n"
    "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "</rootfiles>\n"
    "</container>\n";

const char kStyle[] =
    "body { margin: 0 4%; line-height: 1.45; }\n"
    "h1 { font-size: 1.4em; margin: 1em 0 .8em; line-height: 1.25; }\n"
    "p { margin: 0 0 .8em; }\n"
    "blockquote { margin: 0 0 .8em 1.2em; padding-left: .8em; border-left: 3px solid #999; }\n"
    "table { border-collapse: collapse; margin: 0 0 .8em; }\n"
    "th, td { border: 1px solid #999; padding: .2em .5em; }\n"
    "hr { margin: 1.5em 0; }\n"
    ".cover { margin: 0; padding: 0; text-align: center; }\n"
    ".cover img { max-width: 100%; max-height: 100%; }\n"
    ".text-cover h1 { font-size: 2.2em; margin: 30% 0 .6em; }\n"
    ".text-cover p { font-size: 1.2em; }\n"
    ".meta { color: #555; }\n";

// Leaves the body open: the caller appends its content and then kXHTMLEnd. The title is escaped
// here, but css must already be valid attribute text.
std::string xhtmlStart(std::string_view title, std::string_view css) {
  std::string out = kXHTMLHead;
  out += xmlEscape(title);
  out += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"";
  out += css;
  out += "\"/>\n</head>\n<body>\n";
  return out;
}

const char kXHTMLEnd[] = "</body>\n</html>\n";

// An untitled chapter numbered 4 becomes "Chapter 4". The result is not yet escaped.
std::string chapterTitle(const writer::ChapterInfo& c) {
  return c.Title.empty() ? Format("Chapter %d", c.Number) : c.Title;
}

// Relative to the package document; 12 gives "text/chapter-12.xhtml". The archive entry must carry
// the same name, below OEBPS.
std::string chapterHref(int64_t n) { return Format("text/chapter-%d.xhtml", n); }

bool webLink(std::string_view href) {
  auto lower = ToLower(href.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string bookTitle(const scraper::BookMeta& m) {
  std::string_view t = TrimSpace(m.Title);
  return t.empty() ? m.Slug : std::string(t);
}

// Chapter numbers must be distinct, since each one becomes an XML id. The order of the list
// becomes the reading order.
std::string packageDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  const auto& m = b.Meta;
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"book-id\" xml:lang=\"en\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  // The id here must match the unique-identifier attribute of the package element.
  o += "<dc:identifier id=\"book-id\">" + xmlEscape(identifier(m)) + "</dc:identifier>\n";
  o += "<dc:title>" + xmlEscape(bookTitle(m)) + "</dc:title>\n";
  // Trimming only decides whether the element is written; the author goes in untrimmed. Summary
  // and genres below work the same way.
  if (!TrimSpace(m.Author).empty()) o += "<dc:creator>" + xmlEscape(m.Author) + "</dc:creator>\n";
  o += "<dc:language>en</dc:language>\n";
  if (!TrimSpace(m.Summary).empty()) {
    o += "<dc:description>" + xmlEscape(m.Summary) + "</dc:description>\n";
  }
  for (const auto& g : m.Genres) {
    if (!TrimSpace(g).empty()) o += "<dc:subject>" + xmlEscape(g) + "</dc:subject>\n";
  }
  if (!m.SourceURL.empty()) o += "<dc:source>" + xmlEscape(m.SourceURL) + "</dc:source>\n";
  o += "<meta property=\"dcterms:modified\">" + xmlTime(b.Modified) + "</meta>\n";
  // The older EPUB 2 way to point at the cover: content must equal the id of the image's manifest
  // item. The cover-image property on that item serves EPUB 3.
  if (b.CoverData) o += "<meta name=\"cover\" content=\"cover-image\"/>\n";
  o += "</metadata>\n<manifest>\n";
  o += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
       "properties=\"nav\"/>\n";
  o += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
  o += "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
  if (b.CoverData) {
    // This path must stay the same as the img source in coverDocument, which tests CoverData in
    // the same way.
    o += "<item id=\"cover-image\" href=\"images/cover." + b.CoverType.Extension +
         "\" media-type=\"" + b.CoverType.MediaType + "\" properties=\"cover-image\"/>\n";
  }
  // The cover page is there with or without an image, so that chapter n keeps
  // its place in the spine whatever later becomes of the cover.
  o += "<item id=\"cover\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  o += "<item id=\"titlepage\" href=\"titlepage.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  for (const auto& c : chapters) {
    o += "<item id=\"" + chapterID(c.Number) + "\" href=\"" + chapterHref(c.Number) +
         "\" media-type=\"application/xhtml+xml\"/>\n";
  }
  // The toc attribute refers to the manifest id of toc.ncx.
  o += "</manifest>\n<spine toc=\"ncx\">\n";
  o += "<itemref idref=\"cover\"/>\n";
  o += "<itemref idref=\"titlepage\"/>\n";
  for (const auto& c : chapters) o += "<itemref idref=\"" + chapterID(c.Number) + "\"/>\n";
  o += "</spine>\n</package>\n";
  return o;
}

std::string navDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  std::string o = xhtmlStart(bookTitle(b.Meta), "style.css");
  o += "<nav epub:type=\"toc\" id=\"toc\">\n<h1>Contents</h1>\n<ol>\n";
  for (const auto& c : chapters) {
    o += "<li><a href=\"" + chapterHref(c.Number) + "\">" + xmlEscape(chapterTitle(c)) +
         "</a></li>\n";
  }
  // A list may not be empty: a book without chapters lists its title page.
  if (chapters.empty())
    o += "<li><a href=\"titlepage.xhtml\">" + xmlEscape(bookTitle(b.Meta)) + "</a></li>\n";
  o += "</ol>\n</nav>\n";
  o += kXHTMLEnd;
  return o;
}

std::string ncxDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"en\">\n"
      "<head>\n";
  o += "<meta name=\"dtb:uid\" content=\"" + xmlEscape(identifier(b.Meta)) + "\"/>\n";
  // Depth is 1 because the navMap is a flat list, and the page counts are 0 because no page list
  // is written.
  o += "<meta name=\"dtb:depth\" content=\"1\"/>\n"
       "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
       "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
       "</head>\n";
  o += "<docTitle><text>" + xmlEscape(bookTitle(b.Meta)) + "</text></docTitle>\n<navMap>\n";
  // Escapes the label but not src, so callers pass only generated hrefs. The order number serves
  // both the id and playOrder.
  auto point = [&o](size_t order, std::string_view label, std::string_view src) {
    o += Format("<navPoint id=\"np-%d\" playOrder=\"%d\"><navLabel><text>", order, order);
    o += xmlEscape(label);
    o += "</text></navLabel><content src=\"";
    o += src;
    o += "\"/></navPoint>\n";
  };
  for (size_t i = 0; i < chapters.size(); ++i) {
    // Order follows position, not chapter number: chapters 5 and 6 alone get 1 and 2. The
    // temporary strings live until the call returns, so the views into them stay valid.
    point(i + 1, chapterTitle(chapters[i]), chapterHref(chapters[i].Number));
  }
  if (chapters.empty()) point(1, bookTitle(b.Meta), "titlepage.xhtml");
  o += "</navMap>\n</ncx>\n";
  return o;
}

std::string coverDocument(const EPUBBook& b) {
  std::string o = xhtmlStart("Cover", "style.css");
  if (b.CoverData) {
    o += "<section class=\"cover\" epub:type=\"cover\">\n<img src=\"images/cover." +
         b.CoverType.Extension + "\" alt=\"" + xmlEscape(bookTitle(b.Meta)) + "\"/>\n</section>\n";
  } else {
    // Without an image the cover is the title (and author) in large type.
    o += "<section class=\"cover text-cover\" epub:type=\"cover\">\n<h1>" +
         xmlEscape(bookTitle(b.Meta)) + "</h1>\n";
    if (!TrimSpace(b.Meta.Author).empty()) {
      o += "<p>" + xmlEscape(b.Meta.Author) + "</p>\n";
    }
    o += "</section>\n";
  }
  o += kXHTMLEnd;
  return o;
}

std::string titlePage(const EPUBBook& b, size_t chapters) {
  const auto& m = b.Meta;
  std::string o = xhtmlStart(bookTitle(m), "style.css");
  o += "<section epub:type=\"titlepage\">\n<h1>" + xmlEscape(bookTitle(m)) + "</h1>\n";
  if (!TrimSpace(m.Author).empty()) o += "<p class=\"meta\">" + xmlEscape(m.Author) + "</p>\n";
  if (!TrimSpace(m.Status).empty()) {
    o += "<p class=\"meta\">Status: " + xmlEscape(m.Status) + "</p>\n";
  }
  std::string genres;
  for (const auto& g : m.Genres) {
    // Blank genres are skipped before the separator is chosen, so "A", " ", "B" gives "A, B".
    if (TrimSpace(g).empty()) continue;
    if (!genres.empty()) genres += ", ";
    genres += g;
  }
  if (!genres.empty()) o += "<p class=\"meta\">Genres: " + xmlEscape(genres) + "</p>\n";
  o += Format("<p class=\"meta\">%d chapter%s</p>\n", chapters, chapters == 1 ? "" : "s");
  std::string_view summary = m.Summary;
  // Cuts one line off the front in each round, so the loop ends even on blank lines: "a\n\nb"
  // gives two paragraphs. Without a newline, substr takes the whole rest.
  while (!summary.empty()) {
    size_t nl = summary.find('\n');
    std::string_view line = TrimSpace(summary.substr(0, nl));
    summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
    if (!line.empty()) o += "<p>" + xmlEscape(line) + "</p>\n";
  }
  if (!m.SourceURL.empty()) {
    o += "<p class=\"meta\">Source: ";
    // Other schemes are shown as plain text, so a source such as "javascript:..." never becomes a
    // link.
    if (webLink(m.SourceURL)) {
      o += "<a href=\"" + xmlEscape(m.SourceURL) + "\">" + xmlEscape(m.SourceURL) + "</a>";
    } else {
      o += xmlEscape(m.SourceURL);
    }
    o += "</p>\n";
  }
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

}  // namespace quillery::server::epub_internal
