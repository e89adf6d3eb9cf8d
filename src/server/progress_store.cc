/*
 * Keeps reading places and records of served EPUBs in three maps that are filled from disk once,
 * in the constructor, and answered from memory after that. A change goes into its map first, then
 * the file behind that map is written out in full; books_ and foreign_ share one file, so a change
 * to either writes both. When that write fails, the methods that change a place put their map back
 * before they return the error. The JSON helpers at the top set the file form in both directions:
 * placeOf reads what fileJSON writes.
 */
#include "server/progress_store.h"

#include <cstdio>

#include "base/format.h"
#include "writer/files.h"

namespace quillery::server {

namespace {

// The file form is the API form plus a "koreader" object, so KOReader's own fields reach the disk
// without showing up in PlaceJSON. The object is left out when both document and progress are
// empty; placeOf then leaves those fields at their defaults.
Json fileJSON(const ReadingPlace& p) {
  Json j = PlaceJSON(p);
  if (!p.KODocument.empty() || !p.KOProgress.empty()) {
    j["koreader"] = Json{{"document", p.KODocument},
                         {"progress", p.KOProgress},
                         {"percentage", p.KOPercentage},
                         {"device_id", p.KODeviceID}};
  }
  return j;
}

// Reads one member leniently: a missing key or a value of another type gives the fallback, so one
// bad field does not cost the whole entry. A double also takes a whole number (0 for 0.0), while
// an integer field turns down 2.5 rather than cutting it to 2.
template <typename T>
T field(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, double>) {
    return it->is_number() ? it->get<double>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<int64_t>() : fallback;
  }
}

// A place from the file; one that lacks its chapter is none.
std::optional<ReadingPlace> placeOf(const Json& j) {
  // The chapter is the one field without a fallback: a made-up 0 would pass for a real place. The
  // test for the key comes before j["chapter"], which must not be read on a const object that
  // lacks it.
  if (!j.is_object() || !j.contains("chapter") || !j["chapter"].is_number_integer()) {
    return std::nullopt;
  }
  ReadingPlace p;
  p.Chapter = field<int64_t>(j, "chapter", 0);
  p.Position = field<double>(j, "position", 0);
  p.Updated = field<int64_t>(j, "updated", 0);
  p.Device = field<std::string>(j, "device", "");
  if (auto ko = j.find("koreader"); ko != j.end() && ko->is_object()) {
    p.KODocument = field<std::string>(*ko, "document", "");
    p.KOProgress = field<std::string>(*ko, "progress", "");
    p.KOPercentage = field<double>(*ko, "percentage", 0);
    p.KODeviceID = field<std::string>(*ko, "device_id", "");
  }
  return p;
}

}  // namespace

int64_t EPUBDocument::Count() const {
  int64_t n = 0;
  // Both ends of a run are included, hence the + 1: {7, 8} holds two chapters and {10, 10} one.
  for (auto [a, b] : Runs) n += b - a + 1;
  return n;
}

std::optional<int64_t> EPUBDocument::ChapterAt(int64_t i) const {
  if (i < 0) return std::nullopt;
  for (auto [a, b] : Runs) {
    // i counts down as runs are passed, so here it is the offset within this run. With runs {1,3},
    // {7,8} and i = 4, the first run takes 3 off, leaving 1, and the answer is 7 + 1 = 8.
    if (i <= b - a) return a + i;
    i -= b - a + 1;
  }
  return std::nullopt;
}

int64_t EPUBDocument::IndexOf(int64_t n) const {
  if (Runs.empty()) return -1;
  int64_t before = 0;  // chapters in the runs passed
  for (auto [a, b] : Runs) {
    // n lies in the gap before this run, so the last chapter passed is at before - 1. With runs
    // {1,3}, {7,8}, n = 5 meets a = 7 with before = 3 and gives 2. Ahead of the first run nothing
    // was passed, and 0 keeps the index valid.
    if (n < a) return before > 0 ? before - 1 : 0;
    if (n <= b) return before + (n - a);
    before += b - a + 1;
  }
  return before - 1;
}

std::vector<std::pair<int64_t, int64_t>> ChapterRuns(const std::vector<int64_t>& numbers) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int64_t n : numbers) {
    // Relies on ascending input: a number at or below the end of the last run counts as already
    // covered and is dropped, so an unsorted list would lose chapters.
    if (!runs.empty() && n <= runs.back().second) continue;
    if (!runs.empty() && n == runs.back().second + 1) {
      runs.back().second = n;
    } else {
      runs.emplace_back(n, n);
    }
  }
  return runs;
}

Json PlaceJSON(const ReadingPlace& p) {
  return Json{{"chapter", p.Chapter},
              {"position", p.Position},
              {"updated", p.Updated},
              {"device", p.Device}};
}

ProgressStore::ProgressStore(std::string root, std::shared_ptr<Logger> log)
    : root_(std::move(root)), log_(std::move(log)) {
  load();
}

std::optional<Json> ProgressStore::readFile(const std::string& name) const {
  std::string path = writer::JoinPath(root_, name);
  auto data = writer::ReadFile(path);
  if (!data) {
    // A file that is not there yet is normal on a first start and gives no warning. Other read
    // errors are logged and the file stays where it is, since its content may still be good.
    if (!data.error().IsNotFound()) {
      log_->Warn("cannot read a state file; it counts as empty",
                 {{"path", path}, {"err", data.error().message()}});
    }
    return std::nullopt;
  }
  auto j = ParseJSON(*data);
  if (j && j->is_object()) return std::move(*j);
  // Kept aside for a person to look at; the next change writes a new file.
  std::string aside = path + ".damaged";
  // Without the move, the next save would replace the damaged file and its content would be gone.
  // On POSIX the rename also replaces an earlier .damaged file of the same name.
  std::rename(path.c_str(), aside.c_str());
  log_->Warn("state file is damaged; it counts as empty and was moved aside",
             {{"path", path},
              {"moved_to", aside},
              {"err", j ? std::string("not a JSON object") : j.error().message()}});
  return std::nullopt;
}

void ProgressStore::load() {
  std::lock_guard<std::mutex> l(mu_);
  if (auto j = readFile(kProgressFile)) {
    for (const char* key : {"books", "koreader"}) {
      auto it = j->find(key);
      if (it == j->end() || !it->is_object()) continue;
      auto& into = std::string_view(key) == "books" ? books_ : foreign_;
      for (const auto& [k, v] : it->items()) {
        // Entries are judged one by one: a place without a usable chapter is skipped and the rest
        // of the file still loads.
        if (auto p = placeOf(v)) into[k] = *p;
      }
    }
  }
  if (auto j = readFile(kDocumentsFile)) {
    for (const auto& [digest, v] : j->items()) {
      if (!v.is_object()) continue;
      EPUBDocument d;
      d.Slug = field<std::string>(v, "slug", "");
      d.Recorded = field<int64_t>(v, "recorded", 0);
      if (auto runs = v.find("chapters"); runs != v.end() && runs->is_array()) {
        for (const auto& r : *runs) {
          // Count, ChapterAt and IndexOf need first <= last in each run, so a pair that is
          // reversed, too long or not made of whole numbers is left out here.
          if (r.is_array() && r.size() == 2 && r[0].is_number_integer() &&
              r[1].is_number_integer() && r[0].get<int64_t>() <= r[1].get<int64_t>()) {
            d.Runs.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
          }
        }
      }
      // A document without its book's slug leads nowhere, so it is not loaded.
      if (!d.Slug.empty()) documents_[digest] = std::move(d);
    }
  }
}

Status ProgressStore::saveProgress() const {
  Json books = Json::object();
  for (const auto& [slug, p] : books_) books[slug] = fileJSON(p);
  Json foreign = Json::object();
  for (const auto& [doc, p] : foreign_) foreign[doc] = fileJSON(p);
  Json j{{"books", std::move(books)}, {"koreader", std::move(foreign)}};
  return writer::WriteFileAtomic(writer::JoinPath(root_, kProgressFile),
                                 EncodeJSONIndent(j) + "\n", 0644);
}

Status ProgressStore::saveDocuments() const {
  Json j = Json::object();
  for (const auto& [digest, d] : documents_) {
    Json runs = Json::array();
    for (auto [a, b] : d.Runs) runs.push_back(Json::array({a, b}));
    j[digest] = Json{{"slug", d.Slug}, {"chapters", std::move(runs)}, {"recorded", d.Recorded}};
  }
  return writer::WriteFileAtomic(writer::JoinPath(root_, kDocumentsFile),
                                 EncodeJSONIndent(j) + "\n", 0644);
}

std::map<std::string, ReadingPlace> ProgressStore::All() const {
  std::lock_guard<std::mutex> l(mu_);
  return books_;
}

std::optional<ReadingPlace> ProgressStore::Get(const std::string& slug) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = books_.find(slug);
  if (it == books_.end()) return std::nullopt;
  return it->second;
}

Result<ProgressStore::PutResult> ProgressStore::Put(const std::string& slug,
                                                    const ReadingPlace& p) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = books_.find(slug);
  // Only a strictly newer stored place refuses the change. At equal times the later call wins, so
  // sending the same change again succeeds.
  if (it != books_.end() && it->second.Updated > p.Updated) return PutResult{false, it->second};
  std::optional<ReadingPlace> before;
  if (it != books_.end()) before = it->second;
  books_[slug] = p;
  if (auto st = saveProgress(); !st) {
    // What is not on the disk is not kept either.
    if (before) {
      books_[slug] = *before;
    } else {
      books_.erase(slug);
    }
    return Fail(Errorf("save reading place: %w", st.error()));
  }
  return PutResult{true, p};
}

Result<bool> ProgressStore::Remove(const std::string& slug) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = books_.find(slug);
  if (it == books_.end()) return false;
  // The copy has to be taken before the erase, which ends the life of the entry; it is what goes
  // back if the save fails.
  ReadingPlace before = it->second;
  books_.erase(it);
  if (auto st = saveProgress(); !st) {
    books_[slug] = before;
    return Fail(Errorf("save reading place: %w", st.error()));
  }
  return true;
}

std::optional<ReadingPlace> ProgressStore::Foreign(const std::string& document) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = foreign_.find(document);
  if (it == foreign_.end()) return std::nullopt;
  return it->second;
}

Status ProgressStore::PutForeign(const std::string& document, const ReadingPlace& p) {
  std::lock_guard<std::mutex> l(mu_);
  // The whole map is copied because one call can both add a place and evict others, and a failed
  // save has to undo all of it.
  auto saved = foreign_;
  foreign_[document] = p;
  // One new place needs one eviction at most, but a file loaded with more than the limit needs
  // several, hence the loop. Among equally old places the first by key goes, as the comparison is
  // strict.
  while (foreign_.size() > kMaxForeignPlaces) {
    auto oldest = foreign_.begin();
    for (auto it = foreign_.begin(); it != foreign_.end(); ++it) {
      if (it->second.Updated < oldest->second.Updated) oldest = it;
    }
    foreign_.erase(oldest);
  }
  if (auto st = saveProgress(); !st) {
    foreign_ = std::move(saved);
    return Fail(Errorf("save reading place: %w", st.error()));
  }
  return {};
}

Status ProgressStore::RecordDocument(const std::vector<std::string>& digests,
                                     const EPUBDocument& doc) {
  std::lock_guard<std::mutex> l(mu_);
  bool changed = false;
  for (const auto& d : digests) {
    auto it = documents_.find(d);
    // Recorded is left out of the comparison, so serving an unchanged EPUB again writes no file
    // and keeps the time it was first recorded.
    if (it != documents_.end() && it->second.Slug == doc.Slug && it->second.Runs == doc.Runs) {
      continue;
    }
    documents_[d] = doc;
    changed = true;
  }
  if (!changed) return {};
  // Only the newest documents of a book are kept.
  std::vector<std::map<std::string, EPUBDocument>::iterator> mine;
  for (auto it = documents_.begin(); it != documents_.end(); ++it) {
    if (it->second.Slug == doc.Slug) mine.push_back(it);
  }
  // One EPUB is stored once under each of its digests, so the limit is scaled by their number:
  // with two digests per EPUB a book may hold 2 * 32 = 64 entries. digests is not empty here,
  // since an empty list leaves changed false and returns above.
  if (mine.size() > kDocumentsPerBook * digests.size()) {
    std::sort(mine.begin(), mine.end(),
              [](auto a, auto b) { return a->second.Recorded < b->second.Recorded; });
    size_t drop = mine.size() - kDocumentsPerBook * digests.size();
    // Erasing from a std::map leaves iterators to other elements valid, so the rest of mine can
    // still be used while the loop runs.
    for (size_t i = 0; i < drop; ++i) documents_.erase(mine[i]);
  }
  if (auto st = saveDocuments(); !st) return Fail(Errorf("save EPUB digests: %w", st.error()));
  return {};
}

std::optional<EPUBDocument> ProgressStore::Document(const std::string& digest) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = documents_.find(digest);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillery::server
