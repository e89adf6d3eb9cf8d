// The documents of an EPUB other than its chapters: the container file, the
// package document (metadata, manifest and spine), the navigation document
// and the NCX, the cover page, the title page and the style sheet; and what
// every document of the book shares: the names of the chapters' documents,
// the frame of an XHTML document, the book's title. Every text from the
// library is escaped.
//
// Used by writeEPUB (epub.cc) and the chapter documents (epub_chapter.cc).
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/novel.h"
#include "export/epub.h"
#include "writer/writer.h"

namespace quillery::exports::epub_internal {

// META-INF/container.xml, which names OEBPS/content.opf.
extern const char kContainer[];
// OEBPS/style.css.
extern const char kStyle[];

// The package document (OEBPS/content.opf) of the book with these chapters.
std::string PackageDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters);
// The navigation document (OEBPS/nav.xhtml): the cover page and the title
// page, then one entry per chapter, in groups of
// kTOCGroup for a long book; and the landmarks.
std::string NavDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters);
// The NCX (OEBPS/toc.ncx), for older reading systems, with the same entries
// and groups.
std::string NcxDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters);
// The cover page (OEBPS/cover.xhtml): the cover image, or for a book without
// one the title and author. Always first in the spine, then the title page,
// then the chapters: chapter i of the list is spine item i + 3.
std::string CoverDocument(const EPUBBook& b);
// The title page (OEBPS/titlepage.xhtml).
std::string TitlePage(const EPUBBook& b, size_t chapters);

// The book's title, trimmed; the slug when it is empty.
std::string BookTitle(const scraper::BookMeta& m);
// A chapter's title; "Chapter N" when it has none.
std::string chapterTitle(const writer::ChapterInfo& c);
// The address of chapter n's document, relative to OEBPS/.
std::string ChapterHref(int64_t n);

// The opening of an XHTML document down to the start of its body. css: the
// style sheet's address relative to the document; lang: its language tag;
// body_class: the body's class, none when empty.
std::string XhtmlStart(std::string_view title, std::string_view css, std::string_view lang,
                       std::string_view body_class = "");
// The end of an XHTML document after its body's content.
extern const char kXHTMLEnd[];

// Whether an address is an http or https one (letter case ignored).
bool WebLink(std::string_view href);

}  // namespace quillery::exports::epub_internal
