/*
 * Builds the text files of an EPUB around its chapters: package, navigation, NCX, cover and title
 * page, each returned as a string. The XHTML pages open with XhtmlStart and close with kXHTMLEnd.
 * PackageDocument, NavDocument and NcxDocument walk the same chapter list and share ChapterHref,
 * so their links agree, and the two tables of contents split the list with tocGroups. Ids and file
 * names repeated across the documents must be changed together.
 */
#include "export/epub_documents.h"

#include "base/format.h"
#include "base/text.h"
#include "export/xml.h"

namespace quillery::exports::epub_internal {

namespace {

// An XML id may not begin with a digit, hence the letter: chapter 12 becomes c12. The manifest and
// the spine both take their ids from here, and chapter numbers must be unique or the ids clash.
std::string chapterID(int64_t n) { return Format("c%d", n); }

// The package's dc:identifier and the NCX's dtb:uid both come from here, as the two have to be
// equal. Without a source address the slug is used, so it must tell books apart.
std::string identifier(const scraper::BookMeta& m) {
  if (!m.SourceURL.empty()) return m.SourceURL;
  return "urn:quillery:book:" + m.Slug;
}

// The chapters' groups in the table of contents: [from, to) ranges of the
// list, one range of all of them for a short book.
std::vector<std::pair<size_t, size_t>> tocGroups(size_t n) {
  std::vector<std::pair<size_t, size_t>> groups;
  // A list of exactly kTOCGroup chapters, or of none, still gives one range, [0, n), and callers
  // take one range to mean a flat list. If kTOCGroup were 50, 120 chapters would give [0, 50),
  // [50, 100) and [100, 120).
  if (n <= kTOCGroup) {
    groups.emplace_back(0, n);
    return groups;
  }
  for (size_t i = 0; i < n; i += kTOCGroup) groups.emplace_back(i, std::min(n, i + kTOCGroup));
  return groups;
}

// Shows the chapters' own numbers, not their places in the list. The end is exclusive, so the last
// chapter is at to - 1, and the range must not be empty. The text is not escaped; callers do that.
std::string groupLabel(const std::vector<writer::ChapterInfo>& chapters, size_t from, size_t to) {
  return Format("Chapters %d\u2013%d", chapters[from].Number, chapters[to - 1].Number);
}

bool hasCover(const EPUBBook& b) { return b.CoverData.has_value(); }

// The accessibility statement of the package: the text is the book, an image
// is only the cover (with its text alternative), and nothing flashes or moves.
std::string accessibilityMeta(const EPUBBook& b) {
  auto meta = [](std::string_view property, std::string_view value) {
    return "<meta property=\"schema:" + std::string(property) + "\">" + std::string(value) +
           "</meta>\n";
  };
  // These claims rest on other code: ChapterDocument turns images into text, so the cover is the
  // one image, and CoverDocument gives it the title as its alternative text. Changing either means
  // changing the statements here.
  std::string o = meta("accessMode", "textual");
  if (hasCover(b)) o += meta("accessMode", "visual");
  o += meta("accessModeSufficient", "textual");
  o += meta("accessibilityFeature", "structuralNavigation");
  o += meta("accessibilityFeature", "tableOfContents");
  o += meta("accessibilityFeature", "readingOrder");
  if (hasCover(b)) o += meta("accessibilityFeature", "alternativeText");
  o += meta("accessibilityHazard", "none");
  o += meta("accessibilitySummary",
            hasCover(b) ? "The text of this book is complete as text, in reading order, with a "
                          "heading for each chapter and a table of contents. The only image is "
                          "the cover, which has the title as its text alternative."
                        : "The text of this book is complete as text, in reading order, with a "
                          "heading for each chapter and a table of contents. It has no images.");
  return o;
}

}  // namespace

// Names the package document by its path from the root of the archive, so content.opf must be
// stored under OEBPS. The hrefs in that document are relative to the same folder.
const char kContainer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles>\n"
    "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "</rootfiles>\n"
    "</container>\n";

// Kept small and relative, so that the reading system's own font, size and
// colours (night mode, sepia) win: only spacing, borders and the cover frame.
const char kStyle[] =
    "body { margin: 0 4%; line-height: 1.45; }\n"
    "h1 { font-size: 1.4em; margin: 1em 0 .8em; line-height: 1.25; }\n"
    "h2, h3, h4 { margin: 1em 0 .5em; line-height: 1.25; }\n"
    "p { margin: 0 0 .8em; }\n"
    "ul, ol { margin: 0 0 .8em; padding-left: 1.6em; }\n"
    "li { margin: 0 0 .2em; }\n"
    "blockquote { margin: 0 0 .8em 1.2em; padding: 0 0 0 .8em; border-left: 3px solid #999;"
    " font-style: italic; }\n"
    "blockquote p:last-child { margin-bottom: 0; }\n"
    "table { border-collapse: collapse; margin: 0 0 .8em; max-width: 100%; font-size: .95em; }\n"
    "th, td { border: 1px solid #999; padding: .2em .5em; vertical-align: top; }\n"
    "th { font-weight: bold; text-align: left; }\n"
    "caption { font-style: italic; margin-bottom: .3em; }\n"
    "code, kbd, samp { font-family: monospace; font-size: .9em; }\n"
    "pre { font-family: monospace; font-size: .85em; white-space: pre-wrap;"
    " word-wrap: break-word; margin: 0 0 .8em; padding: .4em .6em; border: 1px solid #bbb; }\n"
    "pre code { font-size: 1em; }\n"
    "hr { margin: 1.5em 0; border: 0; border-top: 1px solid #999; }\n"
    ".meta { color: #555; }\n"
    "nav ol { list-style: none; padding-left: 1em; }\n"
    // The cover page's frame fills the page (html and body of full height),
    // and the image is fitted within it whole.
    "html.cover-page, body.cover-page { height: 100%; margin: 0; padding: 0; }\n"
    ".cover { height: 100%; margin: 0; padding: 0; text-align: center; }\n"
    ".cover svg { display: block; width: 100%; height: 100%; }\n"
    ".cover img { display: block; width: 100%; height: 100%; object-fit: contain; }\n"
    ".text-cover { height: auto; padding: 0 4%; }\n"
    ".text-cover h1 { font-size: 2.2em; margin: 30% 0 .6em; }\n"
    ".text-cover p { font-size: 1.2em; }\n";

// Leaves the body open for the caller, who ends the document with kXHTMLEnd. title, lang and
// body_class are escaped here; css goes in as given and is relative to the document, which is why
// chapters, one folder down, pass ../style.css.
std::string XhtmlStart(std::string_view title, std::string_view css, std::string_view lang,
                       std::string_view body_class) {
  std::string l = XmlEscape(lang);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
      "xml:lang=\"" + l + "\" lang=\"" + l + "\"";
  // The class goes on html as well as body, because the cover's height of 100% needs a parent of
  // full height at each level.
  if (!body_class.empty()) out += " class=\"" + XmlEscape(body_class) + "\"";
  out += ">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>";
  out += XmlEscape(title);
  out += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"";
  out += css;
  out += "\"/>\n</head>\n";
  out += body_class.empty() ? "<body>\n" : "<body class=\"" + XmlEscape(body_class) + "\">\n";
  return out;
}

const char kXHTMLEnd[] = "</body>\n</html>\n";

// Returns plain text, which the callers escape. Chapter 7 with an empty title becomes "Chapter 7".
std::string chapterTitle(const writer::ChapterInfo& c) {
  return c.Title.empty() ? Format("Chapter %d", c.Number) : c.Title;
}

// Chapter 12 is text/chapter-12.xhtml, relative to the folder that holds the package, navigation
// and NCX documents. It has no character that needs escaping, so callers insert it as it is.
std::string ChapterHref(int64_t n) { return Format("text/chapter-%d.xhtml", n); }

bool WebLink(std::string_view href) {
  auto lower = ToLower(href.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string BookTitle(const scraper::BookMeta& m) {
  std::string_view t = TrimSpace(m.Title);
  return t.empty() ? m.Slug : std::string(t);
}

std::string PackageDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  const auto& m = b.Meta;
  std::string lang = EpubLanguage(m);
  // unique-identifier points at the dc:identifier element by its id, book-id, so the two must
  // match.
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"book-id\" xml:lang=\"" + lang + "\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  o += "<dc:identifier id=\"book-id\">" + XmlEscape(identifier(m)) + "</dc:identifier>\n";
  o += "<dc:title>" + XmlEscape(BookTitle(m)) + "</dc:title>\n";
  if (std::string_view author = TrimSpace(m.Author); !author.empty()) {
    o += "<dc:creator id=\"author\">" + XmlEscape(author) + "</dc:creator>\n";
    o += "<meta refines=\"#author\" property=\"role\" scheme=\"marc:relators\">aut</meta>\n";
    o += "<meta refines=\"#author\" property=\"file-as\">" + XmlEscape(AuthorFileAs(author)) +
         "</meta>\n";
  }
  o += "<dc:language>" + lang + "</dc:language>\n";
  if (b.Date) o += "<dc:date>" + XmlTime(*b.Date) + "</dc:date>\n";
  // Blank values are recognised by trimming and left out, but what is written is the text as it
  // came.
  if (!TrimSpace(m.Summary).empty()) {
    o += "<dc:description>" + XmlEscape(m.Summary) + "</dc:description>\n";
  }
  for (const auto& g : m.Genres) {
    if (!TrimSpace(g).empty()) o += "<dc:subject>" + XmlEscape(g) + "</dc:subject>\n";
  }
  if (!m.SourceURL.empty()) o += "<dc:source>" + XmlEscape(m.SourceURL) + "</dc:source>\n";
  o += "<meta property=\"dcterms:modified\">" + XmlTime(b.Modified) + "</meta>\n";
  o += accessibilityMeta(b);
  // EPUB 2 readers find the image through this entry; its content must be the id of the image's
  // manifest item below.
  if (hasCover(b)) o += "<meta name=\"cover\" content=\"cover-image\"/>\n";
  o += "</metadata>\n<manifest>\n";
  o += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
       "properties=\"nav\"/>\n";
  o += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
  o += "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
  if (hasCover(b)) {
    o += "<item id=\"cover-image\" href=\"images/cover." + b.CoverType.Extension +
         "\" media-type=\"" + b.CoverType.MediaType + "\" properties=\"cover-image\"/>\n";
  }
  // The cover page is there with or without an image, so that chapter n keeps
  // its place in the spine whatever later becomes of the cover.
  bool svg = hasCover(b) && b.CoverWidth > 0 && b.CoverHeight > 0;
  // A manifest item must declare inline SVG, so this condition has to be the one CoverDocument
  // uses to choose svg over img. A cover of 600 by 0 gets img there and no property here.
  o += std::string("<item id=\"cover\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"") +
       (svg ? " properties=\"svg\"" : "") + "/>\n";
  o += "<item id=\"titlepage\" href=\"titlepage.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  for (const auto& c : chapters) {
    o += "<item id=\"" + chapterID(c.Number) + "\" href=\"" + ChapterHref(c.Number) +
         "\" media-type=\"application/xhtml+xml\"/>\n";
  }
  o += "</manifest>\n<spine toc=\"ncx\">\n";
  // The spine sets the reading order: cover, title page, then the chapters in list order. Each
  // idref must be an id of the manifest above.
  o += "<itemref idref=\"cover\"/>\n";
  o += "<itemref idref=\"titlepage\"/>\n";
  for (const auto& c : chapters) o += "<itemref idref=\"" + chapterID(c.Number) + "\"/>\n";
  o += "</spine>\n";
  // EPUB 2 readers and converters find the cover page by the guide; without
  // it they put a cover page of their own before this one.
  o += "<guide>\n";
  o += "<reference type=\"cover\" title=\"Cover\" href=\"cover.xhtml\"/>\n";
  o += "<reference type=\"title-page\" title=\"Title page\" href=\"titlepage.xhtml\"/>\n";
  if (!chapters.empty()) {
    o += "<reference type=\"text\" title=\"Start\" href=\"" + ChapterHref(chapters[0].Number) +
         "\"/>\n";
  }
  o += "</guide>\n</package>\n";
  return o;
}

std::string NavDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  std::string o = XhtmlStart(BookTitle(b.Meta), "style.css", EpubLanguage(b.Meta));
  o += "<nav epub:type=\"toc\" role=\"doc-toc\" id=\"toc\" aria-labelledby=\"toc-title\">\n"
       "<h1 id=\"toc-title\">Contents</h1>\n<ol>\n";
  auto item = [&o](const writer::ChapterInfo& c) {
    o += "<li><a href=\"" + ChapterHref(c.Number) + "\">" + XmlEscape(chapterTitle(c)) +
         "</a></li>\n";
  };
  // The cover and the title page lead the list, so that every document of
  // the reading order can be reached from it.
  o += "<li><a href=\"cover.xhtml\">Cover</a></li>\n";
  o += "<li><a href=\"titlepage.xhtml\">Title page</a></li>\n";
  auto groups = tocGroups(chapters.size());
  if (groups.size() == 1) {
    for (const auto& c : chapters) item(c);
  } else {
    for (auto [from, to] : groups) {
      // A group's entry links to its first chapter, and its li stays open to hold the inner list.
      o += "<li><a href=\"" + ChapterHref(chapters[from].Number) + "\">" +
           XmlEscape(groupLabel(chapters, from, to)) + "</a>\n<ol>\n";
      for (size_t i = from; i < to; ++i) item(chapters[i]);
      o += "</ol>\n</li>\n";
    }
  }
  o += "</ol>\n</nav>\n";
  // Where the book's parts start, for a reader's "go to" menu.
  o += "<nav epub:type=\"landmarks\" id=\"landmarks\" hidden=\"hidden\">\n"
       "<h2>Landmarks</h2>\n<ol>\n";
  o += "<li><a epub:type=\"cover\" href=\"cover.xhtml\">Cover</a></li>\n";
  o += "<li><a epub:type=\"titlepage\" href=\"titlepage.xhtml\">Title page</a></li>\n";
  if (!chapters.empty()) {
    o += "<li><a epub:type=\"bodymatter\" href=\"" + ChapterHref(chapters[0].Number) +
         "\">Start</a></li>\n";
  }
  o += "</ol>\n</nav>\n";
  o += kXHTMLEnd;
  return o;
}

std::string NcxDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  auto groups = tocGroups(chapters.size());
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"" +
      EpubLanguage(b.Meta) + "\">\n<head>\n";
  o += "<meta name=\"dtb:uid\" content=\"" + XmlEscape(identifier(b.Meta)) + "\"/>\n";
  o += Format("<meta name=\"dtb:depth\" content=\"%d\"/>\n", groups.size() > 1 ? 2 : 1);
  o += "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
       "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
       "</head>\n";
  o += "<docTitle><text>" + XmlEscape(BookTitle(b.Meta)) + "</text></docTitle>\n<navMap>\n";
  // playOrder follows the documents: a group and its first chapter lead to
  // the same one and so share its number.
  size_t ids = 0;
  // Writes a navPoint without its end tag, so that a group can hold its chapters; the caller
  // closes it. Ids count the points from np-1 upward, because playOrder values repeat and could
  // not serve as ids.
  auto open = [&o, &ids](size_t order, std::string_view label, std::string_view src) {
    o += Format("<navPoint id=\"np-%d\" playOrder=\"%d\"><navLabel><text>", ++ids, order);
    o += XmlEscape(label);
    o += "</text></navLabel><content src=\"";
    o += src;
    o += "\"/>";
  };
  // The cover and the title page take 1 and 2 below. Another point put before the chapters would
  // have to raise this number.
  const size_t first = 3;  // the play order of the first chapter
  auto point = [&](size_t i) {
    open(first + i, chapterTitle(chapters[i]), ChapterHref(chapters[i].Number));
    o += "</navPoint>\n";
  };
  open(1, "Cover", "cover.xhtml");
  o += "</navPoint>\n";
  open(2, "Title page", "titlepage.xhtml");
  o += "</navPoint>\n";
  if (groups.size() == 1) {
    for (size_t i = 0; i < chapters.size(); ++i) point(i);
  } else {
    for (auto [from, to] : groups) {
      // With a group size of 50, the second group has from 50 and gets playOrder 53, as does
      // chapters[50] in the loop below.
      open(first + from, groupLabel(chapters, from, to), ChapterHref(chapters[from].Number));
      o += "\n";
      for (size_t i = from; i < to; ++i) point(i);
      o += "</navPoint>\n";
    }
  }
  o += "</navMap>\n</ncx>\n";
  return o;
}

std::string CoverDocument(const EPUBBook& b) {
  std::string o = XhtmlStart("Cover", "style.css", EpubLanguage(b.Meta), "cover-page");
  if (!hasCover(b)) {
    // Without an image the cover is the title (and author) in large type.
    o += "<section class=\"cover text-cover\" epub:type=\"cover\">\n<h1>" +
         XmlEscape(BookTitle(b.Meta)) + "</h1>\n";
    if (!TrimSpace(b.Meta.Author).empty()) o += "<p>" + XmlEscape(b.Meta.Author) + "</p>\n";
    o += "</section>\n";
    o += kXHTMLEnd;
    return o;
  }
  // Has to equal the cover image's href in the package's manifest.
  std::string href = "images/cover." + b.CoverType.Extension;
  std::string alt = XmlEscape(BookTitle(b.Meta));
  o += "<section class=\"cover\" epub:type=\"cover\">\n";
  // A view box needs real dimensions. A 600 by 900 cover on a page of 300 by 600 is scaled by 0.5
  // to 300 by 450 and centred, with 75 left above and below. In the format, %% gives a single
  // percent sign.
  if (b.CoverWidth > 0 && b.CoverHeight > 0) {
    // The frame takes the page and the view box scales the image within it,
    // whole and in proportion, on readers that ignore object-fit.
    o += Format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "version=\"1.1\" width=\"100%%\" height=\"100%%\" viewBox=\"0 0 %d %d\" "
        "preserveAspectRatio=\"xMidYMid meet\" role=\"img\" aria-label=\"%s\">\n"
        "<title>%s</title>\n"
        "<image width=\"%d\" height=\"%d\" xlink:href=\"%s\"/>\n</svg>\n",
        b.CoverWidth, b.CoverHeight, alt, alt, b.CoverWidth, b.CoverHeight, href);
  } else {
    o += "<img src=\"" + href + "\" alt=\"" + alt + "\"/>\n";
  }
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

std::string TitlePage(const EPUBBook& b, size_t chapters) {
  const auto& m = b.Meta;
  std::string o = XhtmlStart(BookTitle(m), "style.css", EpubLanguage(m));
  o += "<section epub:type=\"titlepage\">\n<h1>" + XmlEscape(BookTitle(m)) + "</h1>\n";
  if (!TrimSpace(m.Author).empty()) o += "<p class=\"meta\">" + XmlEscape(m.Author) + "</p>\n";
  if (!TrimSpace(m.Status).empty()) {
    o += "<p class=\"meta\">Status: " + XmlEscape(m.Status) + "</p>\n";
  }
  std::string genres;
  for (const auto& g : m.Genres) {
    // Blank genres are skipped before the separator is added, so no stray comma appears; escaping
    // waits until the list is whole.
    if (TrimSpace(g).empty()) continue;
    if (!genres.empty()) genres += ", ";
    genres += g;
  }
  if (!genres.empty()) o += "<p class=\"meta\">Genres: " + XmlEscape(genres) + "</p>\n";
  o += Format("<p class=\"meta\">%d chapter%s</p>\n", chapters, chapters == 1 ? "" : "s");
  std::string_view summary = m.Summary;
  // Each line becomes its own paragraph and blank lines vanish, so A, an empty line and B give two
  // paragraphs. On the last line nl is npos, substr(0, npos) takes the rest, and the empty view
  // ends the loop.
  while (!summary.empty()) {
    size_t nl = summary.find('\n');
    std::string_view line = TrimSpace(summary.substr(0, nl));
    summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
    if (!line.empty()) o += "<p>" + XmlEscape(line) + "</p>\n";
  }
  if (!m.SourceURL.empty()) {
    o += "<p class=\"meta\">Source: ";
    // Only an http or https address is made a link; another kind of source is shown as text.
    if (WebLink(m.SourceURL)) {
      o += "<a href=\"" + XmlEscape(m.SourceURL) + "\">" + XmlEscape(m.SourceURL) + "</a>";
    } else {
      o += XmlEscape(m.SourceURL);
    }
    o += "</p>\n";
  }
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

}  // namespace quillery::exports::epub_internal
