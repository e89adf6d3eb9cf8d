// The ranking file and the ranking page cache.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "writer/files.h"
#include "writer/layout.h"
#include "writer/writer.h"

namespace quillery::writer {

namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Strict field readers of a ranking row: null keeps the empty value.
Status readJSONString(const Json& v, const char* key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return Fail(Format("json: cannot read %s of type %s as a string", key, v.type_name()));
  *out = v.get<std::string>();
  return {};
}

// Accepts any integer that fits int64_t, whether the JSON library holds it as signed or unsigned.
// Fractions, strings and larger numbers are errors.
Status readJSONInt(const Json& v, const char* key, int64_t* out) {
  if (v.is_null()) return {};
  // is_number_integer is true for unsigned values too; they are kept out here because a large one
  // would not fit and needs the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  // 9223372036854775807 still passes; one more fails and is reported instead of turning negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(Format("json: cannot read %s %s as an integer", key, EncodeJSON(v)));
}

// Goes through the members that are present, so missing keys keep their defaults and unknown keys
// are ignored. The first bad value fails the row.
Result<RankingItem> rankingItemFromJSON(const Json& j) {
  RankingItem item;
  if (j.is_null()) return item;
  if (!j.is_object()) return Fail(Format("json: cannot read %s as a ranking item", j.type_name()));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // Starts as success for each member, so a key that matches no branch passes the check at the
    // end of the loop.
    Status st;
    if (k == "rank") {
      st = readJSONInt(v, "rank", &item.Rank);
    } else if (k == "slug") {
      st = readJSONString(v, "slug", &item.Slug);
    } else if (k == "title") {
      st = readJSONString(v, "title", &item.Title);
    } else if (k == "author") {
      st = readJSONString(v, "author", &item.Author);
    } else if (k == "cover") {
      st = readJSONString(v, "cover", &item.Cover);
    } else if (k == "status") {
      st = readJSONString(v, "status", &item.Status);
    } else if (k == "source_url") {
      st = readJSONString(v, "source_url", &item.SourceURL);
    } else if (k == "genres" && !v.is_null()) {
      // A null list does not get here and leaves Genres empty, in line with the null handling of
      // the other fields.
      if (!v.is_array())
        return Fail(Format("json: cannot read genres of type %s as a list", v.type_name()));
      item.Genres.clear();
      for (const auto& g : v) {
        std::string s;
        // A null entry becomes an empty genre and is not dropped: ["Action", null] gives two
        // entries, the second empty.
        if (auto gs = readJSONString(g, "genre", &s); !gs) return Fail(gs.error());
        item.Genres.push_back(std::move(s));
      }
    }
    if (!st) return Fail(st.error());
  }
  return item;
}

}  // namespace

// Rank, slug and title are always written, even when zero or empty. The rest are omitted when
// empty, and rankingItemFromJSON gives them back as empty.
Json RankingItemJSON(const RankingItem& item) {
  Json j = Json::object();
  j["rank"] = item.Rank;
  j["slug"] = item.Slug;
  j["title"] = item.Title;
  if (!item.Author.empty()) j["author"] = item.Author;
  if (!item.Cover.empty()) j["cover"] = item.Cover;
  if (!item.Status.empty()) j["status"] = item.Status;
  if (!item.Genres.empty()) j["genres"] = stringList(item.Genres);
  if (!item.SourceURL.empty()) j["source_url"] = item.SourceURL;
  return j;
}

std::string Writer::rankingPath() const { return JoinPath(root_, "ranking.json"); }

std::string Writer::rankingCacheDir() const { return JoinPath(root_, "_ranking_cache"); }

// Page 3 is kept as page-3.html in the cache directory; reading and writing both take the path
// from here, so they agree on it.
std::string Writer::rankingPageCachePath(int64_t page) const {
  return rankingCacheDir() + "/page-" + std::to_string(page) + ".html";
}

// Replaces the whole file with the given items in their order. No items gives an empty array,
// since a is created as an array and not as null.
Status Writer::WriteRanking(const std::vector<RankingItem>& items) const {
  if (auto st = MakeDirs(root_, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", root_, st.error()));
  Json a = Json::array();
  for (const auto& item : items) a.push_back(RankingItemJSON(item));
  std::string path = rankingPath();
  if (auto st = WriteFileAtomic(path, EncodeJSONIndent(a), kFileMode); !st) {
    return Fail(Errorf("writer: write ranking %s: %w", path, st.error()));
  }
  return {};
}

// A missing file, a null document and an empty array all give an empty list. One unreadable row
// fails the whole call, so a caller never gets a shortened ranking without an error.
Result<std::vector<RankingItem>> Writer::ReadRankingItems() const {
  std::vector<RankingItem> items;
  auto text = ReadFile(rankingPath());
  if (!text) {
    if (text.error().IsNotFound()) return items;
    return Fail(Errorf("writer: read ranking: %w", text.error()));
  }
  auto j = ParseJSON(*text);
  if (!j) return Fail(Errorf("writer: parse ranking json: %w", j.error()));
  if (j->is_null()) return items;
  // An object or scalar at the top is reported in the same form as a syntax error, under the same
  // prefix.
  if (!j->is_array()) {
    return Fail(
        Errorf("writer: parse ranking json: %w",
               Error(Format("json: cannot read %s as a list of ranking items", j->type_name()))));
  }
  for (const auto& e : *j) {
    auto item = rankingItemFromJSON(e);
    if (!item) return Fail(Errorf("writer: parse ranking json: %w", item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// A missing file is an error here, while ReadRankingItems takes it as an empty ranking.
Result<FileInfo> Writer::RankingFileInfo() const {
  std::string path = rankingPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(OSError("stat", path, errno));
  FileInfo info;
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = ModTime(st);
  return info;
}

// An empty string means a miss, and the caller has to fetch the page. Only a read failure other
// than not found is an error.
Result<std::string> Writer::ReadRankingPageCache(int64_t page) {
  std::string path = rankingPageCachePath(page);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::string();
    return Fail(Errorf("writer: read ranking page cache page %d: %w", page, text.error()));
  }
  // A page kept for ever would make every later refresh rebuild the same old
  // ranking; one fetched more than a day ago is a miss, and the crawl fetches
  // it again and stores it over this file. A file that cannot be examined
  // (gone meanwhile) is a miss as well.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  // The age is taken from the file's modification time, so no fetch time is stored beside the
  // page.
  if (std::chrono::system_clock::now() - ModTime(st) > kRankingPageMaxAge) return std::string();
  // *text refers into the local result; without the move the whole page would be copied.
  return std::move(*text);
}

// The cache directory is made on each write, so nothing has to set it up first. Until then a read
// finds no file and reports a miss.
Status Writer::WriteRankingPageCache(int64_t page, const std::string& html) {
  std::string dir = rankingCacheDir();
  if (auto st = MakeDirs(dir, kDirMode); !st) {
    return Fail(Errorf("writer: mkdir ranking cache %s: %w", dir, st.error()));
  }
  std::string path = rankingPageCachePath(page);
  if (auto st = WriteFileAtomic(path, html, kFileMode); !st) {
    return Fail(Errorf("writer: write ranking page cache %s: %w", path, st.error()));
  }
  return {};
}

}  // namespace quillery::writer
