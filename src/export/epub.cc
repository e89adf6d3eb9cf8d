// writeEPUB: the book's entries in their order in the archive, the chapters
// made one at a time as the archive is written; and the download's
// Content-Disposition. The documents are epub_documents.h and
// epub_chapter.cc, the zip writing epub_archive.h.
#include "export/epub.h"

#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "export/epub_archive.h"
#include "export/epub_documents.h"

namespace quillery::exports {

using epub_internal::Archive;
using epub_internal::BookTitle;
using epub_internal::ChapterHref;
using epub_internal::chapterTitle;
using epub_internal::CoverDocument;
using epub_internal::kContainer;
using epub_internal::kStyle;
using epub_internal::NavDocument;
using epub_internal::NcxDocument;
using epub_internal::PackageDocument;
using epub_internal::TitlePage;

Status WriteEPUB(const EPUBBook& book, const ChapterSource& source, int fd) {
  std::vector<writer::ChapterInfo> chapters;
  chapters.reserve(book.Chapters.size());
  for (const auto& c : book.Chapters) {
    // Compares only with the last chapter kept, so duplicates are caught only when they are
    // adjacent; this relies on the list being in number order. Numbers 1, 2, 2, 3 become 1, 2, 3,
    // and the first entry for 2 wins.
    if (!chapters.empty() && chapters.back().Number == c.Number) continue;
    chapters.push_back(c);
  }
  Archive a(fd);
  a.SetTime(book.Modified);
  a.Add("mimetype", "application/epub+zip", /*store=*/true);
  a.Add("META-INF/container.xml", kContainer);
  // The documents that list chapters get the filtered list, the same one the chapter entries below
  // are made from, so both name the same files.
  a.Add("OEBPS/content.opf", PackageDocument(book, chapters));
  a.Add("OEBPS/nav.xhtml", NavDocument(book, chapters));
  a.Add("OEBPS/toc.ncx", NcxDocument(book, chapters));
  a.Add("OEBPS/style.css", kStyle);
  a.Add("OEBPS/cover.xhtml", CoverDocument(book));
  if (book.CoverData) {
    a.Add("OEBPS/images/cover." + book.CoverType.Extension, *book.CoverData, /*store=*/true);
  }
  a.Add("OEBPS/titlepage.xhtml", TitlePage(book, chapters.size()));
  std::string lang = EpubLanguage(book.Meta);
  for (const auto& c : chapters) {
    // The chapter is copied because the loop variable ends with each pass, while source and lang
    // are held by reference and must outlive the last call, so no chapter may be made after this
    // function returns.
    a.AddLazy("OEBPS/" + ChapterHref(c.Number), [&source, &lang, c]() -> Result<std::string> {
      auto file = source(c.Number);
      if (!file) return Fail(Errorf("read chapter %d: %w", c.Number, file.error()));
      auto doc = ChapterDocument(chapterTitle(c), *file, lang);
      if (!doc) return Fail(Errorf("render chapter %d: %w", c.Number, doc.error()));
      return doc;
    });
  }
  return a.Close();
}

std::string EpubLanguage(const scraper::BookMeta& meta) {
  // A tag of letters and digits in pieces of 1 to 8 joined by "-", the first
  // of 2 to 8 letters; anything else would make the documents invalid.
  std::string_view t = TrimSpace(meta.Language);
  bool ok = !t.empty() && t.size() <= 35;
  size_t piece = 0;
  bool first = true;
  // Runs one step past the end so that the last piece is checked like one closed by "-". "en-US"
  // passes with pieces of 2 and 2; "e" fails as too short, and "en-" fails on its empty last
  // piece.
  for (size_t i = 0; ok && i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '-') {
      ok = first ? piece >= 2 && piece <= 8 : piece >= 1 && piece <= 8;
      first = false;
      piece = 0;
      continue;
    }
    char c = t[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    ok = letter || (!first && c >= '0' && c <= '9');
    ++piece;
  }
  return ok ? std::string(t) : "en";
}

std::string AuthorFileAs(std::string_view author) {
  std::string_view a = TrimSpace(author);
  // The name was trimmed first, so the last blank has a word on both sides: "Jane Mary Doe" gives
  // "Doe, Jane Mary".
  size_t sp = a.find_last_of(" \t");
  if (sp == std::string_view::npos) return std::string(a);
  std::string_view last = a.substr(sp + 1);
  std::string_view rest = TrimSpace(a.substr(0, sp));
  return std::string(last) + ", " + std::string(rest);
}

std::string EpubFileName(const scraper::BookMeta& meta, bool utf8) {
  std::string title = BookTitle(meta);
  if (utf8) {
    // Only printable characters: no NUL or other controls, and no bidi
    // overrides that would show "cod.exe" as "exe.doc".
    std::string kept;
    for (size_t i = 0; i < title.size();) {
      size_t len = 1;
      int32_t r = DecodeRune(title, i, &len);
      bool bidi = r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
                  (r >= 0x2066 && r <= 0x2069);
      if (r >= 0x20 && r != 0xFFFD && IsPrint(r) && !bidi) kept.append(title, i, len);
      i += len;
    }
    // A title made up only of dropped characters or blanks would leave a bare extension, so the
    // slug takes its place.
    if (TrimSpace(kept).empty()) kept = meta.Slug;
    return kept + ".epub";
  }
  std::string ascii;
  // Works on bytes, so a letter that takes two bytes in UTF-8 becomes two underscores. The limit
  // of 80 does not count the extension.
  for (unsigned char c : title) {
    if (ascii.size() >= 80) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr(" -_.,()", c) != nullptr;
    // strchr also matches the terminating NUL of its list, so a zero byte must be ruled out
    // separately.
    ascii.push_back(keep && c != 0 ? static_cast<char>(c) : '_');
  }
  return ascii + ".epub";
}

std::string EpubContentDisposition(const scraper::BookMeta& meta) {
  // The punctuation listed is what RFC 8187 allows unencoded in such a value, next to letters and
  // digits.
  std::string encoded = PercentEncode(EpubFileName(meta, true), "!#$&+-.^_`|~");
  // The ASCII name can stand between quotes because a quote or backslash in the title has already
  // become an underscore.
  return "attachment; filename=\"" + EpubFileName(meta, false) + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quillery::exports
