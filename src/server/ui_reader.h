// Pieces of the chapter reader page that are plain functions of their input.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writer/writer.h"

namespace quillery::server {

// The voices the reader's player offers, in the order shown. They are passed
// to the speech server unchanged and not checked against this list.
const std::vector<std::string>& kokoroVoices();

// A voice as a reader reads it: "af_heart" is "Heart (American English,
// female)". A name not of Kokoro's form is returned as it is.
std::string VoiceName(std::string_view id);

// The chapter's heading: the first of the text's first 20 lines (the last
// holding the rest of the text) that is not blank, trimmed, without a leading
// "# "; fallback when all are blank.
std::string firstHeading(std::string_view md, std::string_view fallback);

// The numbers of the entries before and after the first entry numbered n, by
// position in the list; 0 where there is none, both 0 when n is not listed.
struct AdjacentChapters {
  int64_t prev = 0;
  int64_t next = 0;
};
AdjacentChapters adjacentChapters(const std::vector<writer::ChapterInfo>& chapters, int64_t n);

// Rendered reader pages, kept by book and chapter while the chapter's text
// and the book's listing (the shared object the library gives while the
// disk has not changed) are the ones they were rendered from. A kept page is
// sent as it is, and its entity tag and compressed forms are made once.
// Thread-safe.
// Whether a file stamp is old enough to tell every later write apart: its
// change time lies more than the file system clock's slack before now.
bool StampSettled(const writer::FileStamp& stamp, std::chrono::system_clock::time_point now);

class ReaderPages {
 public:
  struct Page {
    std::string htmx;  // the fragment for htmx, with its title
    std::string page;  // the whole document
  };
  using Listing = std::shared_ptr<const std::vector<writer::ChapterInfo>>;

  // The kept page of chapter n, or null when there is none for this listing
  // and text. On a hit, stamp (when given) is recorded as the chapter file's.
  std::shared_ptr<const Page> Find(const std::string& slug, int64_t n, const Listing& listing,
                                   uint64_t text_hash,
                                   std::optional<writer::FileStamp> stamp = std::nullopt);
  // The kept page of chapter n for this listing when its file's stamp was
  // recorded as stamp, found without reading the file; null otherwise.
  std::shared_ptr<const Page> FindByStamp(const std::string& slug, int64_t n,
                                          const Listing& listing, const writer::FileStamp& stamp);
  void Keep(const std::string& slug, int64_t n, Listing listing, uint64_t text_hash,
            std::optional<writer::FileStamp> stamp, std::shared_ptr<const Page> page);

 private:
  // Pages of this many chapters are kept; beyond it the least recently used
  // goes.
  static constexpr size_t kMaxPages = 512;

  struct Entry {
    Listing listing;  // held, so its address names it while kept
    uint64_t text_hash = 0;
    std::optional<writer::FileStamp> stamp;  // of the file whose text hashed so
    std::shared_ptr<const Page> page;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, Entry> pages_;
  uint64_t clock_ = 0;
};

}  // namespace quillery::server
