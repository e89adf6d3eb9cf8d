// Reading places kept by the server: one per book, shared by every browser
// and by KOReader, and the EPUB files handed out, by the digests KOReader
// names them with.
//
// Two files in the library root, each rewritten whole after every change
// (temporary file, flush, rename), so a crash loses at most the change being
// written:
//   progress.json          {"books": {slug: place}, "koreader": {document: place}}
//   kosync_documents.json  {digest: {"slug", "chapters": [[first, last], …], "recorded"}}
// Neither is a directory, so no book listing picks them up. A file that does
// not read is moved aside to "<name>.damaged", logged as a warning and read
// as empty; it never stops the server.
//
// A change older than the stored place (by its time) is refused and the
// stored place handed back, so two devices never step back each other's
// place.
//
// Thread-safety: every member may be called from any number of threads; one
// mutex guards the state and the writes of the files, so the files always
// hold the changes in the order they were accepted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace quillery::server {

// A reading place. Updated is the time of the change in milliseconds since
// the Unix epoch.
struct ReadingPlace {
  int64_t Chapter = 0;   // the chapter's number
  double Position = 0;   // how far into it, 0 to 1
  int64_t Updated = 0;
  std::string Device;
  // Set when the change came from KOReader: its own form of the place, handed
  // back to it as it was sent.
  std::string KODocument;
  std::string KOProgress;
  double KOPercentage = 0;
  std::string KODeviceID;

  bool operator==(const ReadingPlace&) const = default;
};

// An EPUB as handed out: its book and the chapter numbers it holds, in spine
// order, as runs of consecutive numbers.
struct EPUBDocument {
  std::string Slug;
  std::vector<std::pair<int64_t, int64_t>> Runs;
  int64_t Recorded = 0;  // milliseconds since the Unix epoch

  // The number of chapters.
  int64_t Count() const;
  // The chapter at index i (from 0), or nullopt past the end.
  std::optional<int64_t> ChapterAt(int64_t i) const;
  // The index of chapter n; a number it lacks gives the index of the last
  // chapter before it (0 when none is), -1 for a document without chapters.
  int64_t IndexOf(int64_t n) const;
};

// Runs of consecutive numbers of an ascending list (duplicates dropped).
std::vector<std::pair<int64_t, int64_t>> ChapterRuns(const std::vector<int64_t>& numbers);

// The JSON form of a place for the API: {"chapter","position","updated","device"}.
Json PlaceJSON(const ReadingPlace& p);

class ProgressStore {
 public:
  static constexpr char kProgressFile[] = "progress.json";
  static constexpr char kDocumentsFile[] = "kosync_documents.json";
  // Documents kept per book; the oldest go first.
  static constexpr size_t kDocumentsPerBook = 32;
  // Places of documents that are no book of the library, kept for KOReader.
  static constexpr size_t kMaxForeignPlaces = 1000;

  // Reads the files under root.
  ProgressStore(std::string root, std::shared_ptr<Logger> log);

  // Every book's place, by slug.
  std::map<std::string, ReadingPlace> All() const;
  std::optional<ReadingPlace> Get(const std::string& slug) const;

  struct PutResult {
    bool saved = false;  // false: a newer place is stored, which is `stored`
    ReadingPlace stored;
  };
  // Stores p as the book's place unless the stored one is newer. Fails, with
  // nothing changed, when the file cannot be written.
  Result<PutResult> Put(const std::string& slug, const ReadingPlace& p);

  // Forgets the book's place (false when there was none). Fails, with
  // nothing changed, when the file cannot be written.
  Result<bool> Remove(const std::string& slug);

  // KOReader's place of a document that is no book of the library.
  std::optional<ReadingPlace> Foreign(const std::string& document) const;
  Status PutForeign(const std::string& document, const ReadingPlace& p);

  // Records the digests of an EPUB handed out (fails only when the file
  // cannot be written), and finds one.
  Status RecordDocument(const std::vector<std::string>& digests, const EPUBDocument& doc);
  std::optional<EPUBDocument> Document(const std::string& digest) const;

 private:
  void load();
  Status saveProgress() const;    // with mu_ held
  Status saveDocuments() const;   // with mu_ held
  // A file's JSON object; a file that does not read is moved aside and gives nullopt.
  std::optional<Json> readFile(const std::string& name) const;

  const std::string root_;
  const std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  std::map<std::string, ReadingPlace> books_;
  std::map<std::string, ReadingPlace> foreign_;
  std::map<std::string, EPUBDocument> documents_;
};

}  // namespace quillery::server
