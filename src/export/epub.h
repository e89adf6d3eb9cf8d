// EPUB 3 files of books in the library.
//
// Takes a book's metadata, cover and a way to read its chapter files; gives
// one EPUB 3 archive written to a file the caller opened, or an error. Never
// reads the library itself, writes no other file, and sends nothing over the
// network.
//
// A book becomes one EPUB: the package document with the metadata (title,
// author with its sort form, language, date, summary as the description,
// genres as subjects, the source address, and what the book offers readers
// who use assistive technology), a cover page (the kept cover fitted to the
// screen, or the title when there is none), a title page with the author,
// status, genres and summary, one XHTML content document per chapter
// rendered by the reader's Markdown renderer in its XHTML form, and the
// navigation document (with an NCX for older reading systems) holding one
// entry per chapter in number order, in groups for a long book, and the
// landmarks (cover, title page, start of the text) that the OPF guide
// repeats for EPUB 2 readers and converters. Every text from the library is
// escaped,
// so titles, summaries and chapter text with markup or script in them stay
// text and every document stays well-formed.
//
// The archive is written with libzip to a file: "mimetype" first and stored
// uncompressed, everything else deflated. Chapters are read and rendered one
// at a time while the archive is written, so memory does not grow with the
// number of chapters.
//
// writeEPUB and the download's name are epub.cc, the chapter documents
// epub_chapter.cc, the other documents epub_documents.h, the zip writing
// epub_archive.h.
//
// Thread-safety: writeEPUB touches only its arguments and may run on many
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scraper/novel.h"
#include "writer/book_files.h"
#include "writer/writer.h"

namespace quillery::exports {

struct EPUBBook {
  scraper::BookMeta Meta;
  // In number order; the entries of one number after the first are left out.
  std::vector<writer::ChapterInfo> Chapters;
  // The cover image and its type; a cover page of the title when absent.
  std::optional<std::string> CoverData;
  writer::ImageType CoverType;
  // The cover's size in pixels when known; the cover page then scales it to
  // the screen in an SVG frame, else the image is fitted by style alone.
  int CoverWidth = 0;
  int CoverHeight = 0;
  // dcterms:modified and the archive's file times.
  std::chrono::system_clock::time_point Modified;
  // dc:date: when the book's first chapter was kept; none when unknown.
  std::optional<std::chrono::system_clock::time_point> Date;
};

// Books of more chapters than this get a table of contents in groups of this
// many chapters, each group an entry with its chapters nested below.
inline constexpr size_t kTOCGroup = 100;

// Gives the whole chapter file (heading and Markdown) of a chapter number.
using ChapterSource = std::function<Result<std::string>(int64_t number)>;

// Writes the EPUB of book into the file open for reading and writing at fd,
// replacing what it held. Fails when a chapter cannot be read (the error
// names it) or the archive cannot be written; the file then holds no usable
// archive.
Status WriteEPUB(const EPUBBook& book, const ChapterSource& chapters, int fd);

// The chapter's content document: heading (the title as given) and the
// Markdown after the file's first heading line, rendered as XHTML; links
// other than http(s) ones and images are reduced to their text, since an EPUB
// may hold no references to files it lacks or to remote images. lang: the
// document's language tag.
Result<std::string> ChapterDocument(std::string_view title, std::string_view file,
                                    std::string_view lang = "en");

// The book's language tag: the metadata's when it is a well-formed tag, else
// "en".
std::string EpubLanguage(const scraper::BookMeta& meta);

// The sort form of an author's name for readers' author lists: "Last, First
// Middle" for a name of two or more words, the name itself otherwise.
std::string AuthorFileAs(std::string_view author);

// The Content-Disposition value of a download: an attachment named after the
// title (the slug when the title is empty) with ".epub": `filename` holds an
// ASCII form (letters, digits, blanks and "-_.,()" kept, other bytes as "_",
// at most 80 of them), `filename*` the UTF-8 title percent-encoded.
std::string EpubContentDisposition(const scraper::BookMeta& meta);
// The download's name in one of those two forms: the ASCII one, or (utf8)
// the title as it is, with ".epub".
std::string EpubFileName(const scraper::BookMeta& meta, bool utf8);

}  // namespace quillery::exports
