#include "writer/writer.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "base/yaml.h"
#include "writer/files.h"

namespace quillery::writer {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kMetadataMode = 0666;
constexpr char kMetadataFile[] = "metadata.yaml";
// Listings of at least this many chapters or books read their files with up
// to kListingThreads threads, the caller's included.
constexpr size_t kParallelChapters = 400;
constexpr size_t kParallelBooks = 64;
constexpr size_t kListingThreads = 4;

bool slugRefused(std::string_view slug) {
  return slug.empty() || slug == "." || slug == ".." ||
         slug.find_first_of("/\\") != std::string_view::npos;
}

Error refusedSlug(std::string_view slug) { return Error(Format("invalid slug %q", slug)); }

// Decimal text of a 128-bit value; block bounds of extreme chapter numbers
// do not fit in 64 bits.
std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// "lo-hi" of the block of 50 that holds n; division truncates toward zero,
// so 0 and small negative numbers share the block 1-50.
std::string blockName(int64_t n) {
  __int128 lo = (static_cast<__int128>(n) - 1) / 50 * 50 + 1;
  return decimal(lo) + "-" + decimal(lo + 49);
}

bool isChapterName(std::string_view name) {
  return name.size() >= 11 && name.starts_with("chapter-") && name.ends_with(".md");
}

// Visits the block directories of a book: the directories whose names hold a
// "-" inside its vol-* directories. visit gets the block's path and an open
// reader of it.
template <typename F>
void forEachBlock(const std::string& book, F&& visit) {
  DirReader bookDir(AT_FDCWD, book.c_str());
  while (const dirent* v = bookDir.Next()) {
    if (!std::string_view(v->d_name).starts_with("vol-") || !bookDir.IsDir(v)) continue;
    DirReader vol(bookDir.fd(), v->d_name);
    while (const dirent* b = vol.Next()) {
      if (std::strchr(b->d_name, '-') == nullptr || !vol.IsDir(b)) continue;
      DirReader block(vol.fd(), b->d_name);
      if (block.ok()) visit(book + "/" + v->d_name + "/" + b->d_name, block);
    }
  }
}

TitleParts unreadableTitle(int64_t n) { return TitleParts{Format("Chapter %d", n), ""}; }

// Runs work(i) for every i below n, on the calling thread and, when parallel,
// on up to kListingThreads - 1 helper threads. Listings of many small files
// are dominated by system calls, which threads overlap.
template <typename F>
void parallelFor(size_t n, bool parallel, F&& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  size_t helpers = 0;
  if (parallel) {
    size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    helpers = std::min({kListingThreads, cpus, n}) - 1;
  }
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the calling thread does the rest
    }
  }
  run();
}

// The heading of a chapter file's content: the first of at most ten
// newline-separated pieces (the tenth is the rest) that is not blank, without
// a leading "# ". With only the head of the file (complete false) it answers
// only when that head decides, so the result is the same as for the whole.
std::optional<TitleParts> headingOf(std::string_view content, bool complete, int64_t n) {
  size_t start = 0;
  for (int piece = 0; piece < 10; ++piece) {
    size_t nl = piece == 9 ? std::string_view::npos : content.find('\n', start);
    if (nl == std::string_view::npos && !complete) return std::nullopt;
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string_view t = TrimSpace(line);
    if (!t.empty()) {
      if (t.starts_with("# ")) t.remove_prefix(2);
      return SplitChapterTitle(t);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return unreadableTitle(n);
}

// chapterTitle: reads the file piece by piece and stops as soon as what was
// read settles the heading, which for a usual chapter is after the first
// read.
TitleParts chapterTitle(int dir_fd, const char* name, int64_t n) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadableTitle(n);
  std::string content;
  size_t chunk = 1024;  // headings are short; a long one costs more reads
  while (true) {
    size_t had = content.size();
    content.resize(had + chunk);
    ssize_t r = read(fd, content.data() + had, chunk);
    if (r < 0 && errno == EINTR) {
      content.resize(had);
      continue;
    }
    if (r < 0) {
      close(fd);
      return unreadableTitle(n);
    }
    content.resize(had + static_cast<size_t>(r));
    if (auto t = headingOf(content, r == 0, n)) {
      close(fd);
      return *t;
    }
    chunk = std::min<size_t>(chunk * 4, 1 << 20);
  }
}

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

Status readJSONInt(const Json& v, const char* key, int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(Format("json: cannot read %s %s as an integer", key, EncodeJSON(v)));
}

Result<RankingItem> rankingItemFromJSON(const Json& j) {
  RankingItem item;
  if (j.is_null()) return item;
  if (!j.is_object()) return Fail(Format("json: cannot read %s as a ranking item", j.type_name()));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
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
      if (!v.is_array())
        return Fail(Format("json: cannot read genres of type %s as a list", v.type_name()));
      item.Genres.clear();
      for (const auto& g : v) {
        std::string s;
        if (auto gs = readJSONString(g, "genre", &s); !gs) return Fail(gs.error());
        item.Genres.push_back(std::move(s));
      }
    }
    if (!st) return Fail(st.error());
  }
  return item;
}

}  // namespace

TitleParts SplitChapterTitle(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  size_t sp = t.find_first_of(" \t");
  if (sp != std::string_view::npos && sp > 0 &&
      std::all_of(t.begin(), t.begin() + static_cast<ptrdiff_t>(sp),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    t = TrimSpace(t.substr(sp));
  }
  // The age can only be there when the text ends in "ago" before trailing
  // blanks; most headings are settled without the expression.
  std::string_view tail = t;
  auto asciiSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!tail.empty() && asciiSpace(tail.back())) tail.remove_suffix(1);
  if (!tail.ends_with("ago")) return TitleParts{std::string(t), ""};
  static const RE2* const kAge = [] {
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);  // byte offsets; \s and \d are ASCII
    return new RE2(R"(\s*(\d+\s+(?:second|minute|hour|day|week|month|year)s?\s+ago)\s*$)", opt);
  }();
  re2::StringPiece m[2];
  re2::StringPiece text(t.data(), t.size());
  if (!kAge->Match(text, 0, text.size(), RE2::UNANCHORED, m, 2)) {
    return TitleParts{std::string(t), ""};
  }
  size_t at = static_cast<size_t>(m[0].data() - t.data());
  return TitleParts{std::string(TrimSpace(t.substr(0, at))),
                    std::string(TrimSpace(std::string_view(m[1].data(), m[1].size())))};
}

std::string EncodeMetadata(const scraper::BookMeta& meta) {
  YAMLWriter w;
  w.String("slug", meta.Slug);
  w.String("title", meta.Title);
  w.String("author", meta.Author);
  if (!meta.Cover.empty()) w.String("cover", meta.Cover);
  if (!meta.Status.empty()) w.String("status", meta.Status);
  if (!meta.Genres.empty()) w.StringList("genres", meta.Genres);
  if (!meta.Summary.empty()) w.String("summary", meta.Summary);
  if (meta.TotalChapters != 0) w.Int("total_chapters", meta.TotalChapters);
  w.String("source_url", meta.SourceURL);
  if (meta.Ranking != 0) w.Int("ranking", meta.Ranking);
  return w.text();
}

Result<scraper::BookMeta> DecodeMetadata(std::string_view text) {
  auto root = ParseYAML(text);
  if (!root) return Fail(root.error());
  scraper::BookMeta m;
  if (root->kind == YAMLNode::Kind::kNull) return m;
  if (root->kind != YAMLNode::Kind::kMapping) {
    return Fail("yaml: the document is not a mapping");
  }
  struct StringField {
    const char* key;
    std::string* out;
  } strings[] = {{"slug", &m.Slug},           {"title", &m.Title},   {"author", &m.Author},
                 {"cover", &m.Cover},         {"status", &m.Status}, {"summary", &m.Summary},
                 {"source_url", &m.SourceURL}};
  for (const auto& f : strings) {
    if (const YAMLNode* n = root->Find(f.key)) {
      auto v = YAMLAsString(*n);
      if (!v) return Fail(Errorf("%s: %w", f.key, v.error()));
      *f.out = std::move(*v);
    }
  }
  struct IntField {
    const char* key;
    int64_t* out;
  } ints[] = {{"total_chapters", &m.TotalChapters}, {"ranking", &m.Ranking}};
  for (const auto& f : ints) {
    if (const YAMLNode* n = root->Find(f.key)) {
      auto v = YAMLAsInt(*n);
      if (!v) return Fail(Errorf("%s: %w", f.key, v.error()));
      *f.out = *v;
    }
  }
  if (const YAMLNode* n = root->Find("genres")) {
    auto v = YAMLAsStringList(*n);
    if (!v) return Fail(Errorf("genres: %w", v.error()));
    m.Genres = std::move(*v);
  }
  return m;
}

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

Writer::Writer(std::string root) : root_(CleanPath(root)) {}

std::shared_ptr<Writer> New(std::string root) { return std::make_shared<Writer>(std::move(root)); }

std::string Writer::bookDir(std::string_view slug) const { return JoinPath(root_, slug); }

std::string Writer::chapterPath(std::string_view slug, const scraper::ChapterRef& ref) const {
  return bookDir(slug) + "/vol-" + std::to_string(ref.Volume) + "/" + blockName(ref.Number) +
         "/chapter-" + std::to_string(ref.Number) + ".md";
}

std::string Writer::rankingPath() const { return JoinPath(root_, "ranking.json"); }

std::string Writer::rankingCacheDir() const { return JoinPath(root_, "_ranking_cache"); }

std::string Writer::rankingPageCachePath(int64_t page) const {
  return rankingCacheDir() + "/page-" + std::to_string(page) + ".html";
}

// The book directory, made ready for its metadata file: created, and cleared
// of what killed runs left behind.
Result<std::string> Writer::metadataDir(const scraper::BookMeta& meta) const {
  if (slugRefused(meta.Slug))
    return Fail(Errorf("writer: write metadata: %w", refusedSlug(meta.Slug)));
  std::string dir = bookDir(meta.Slug);
  if (auto st = MakeDirs(dir, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", dir, st.error()));
  // A run killed in the middle of a write leaves a temporary file; the next
  // scrape of the book clears those (its chapters are written after this).
  RemoveStaleTemporaries(dir, 2);
  return dir;
}

Status Writer::WriteMetadata(const scraper::BookMeta& meta) const {
  auto dir = metadataDir(meta);
  if (!dir) return Fail(dir.error());
  std::string path = *dir + "/" + kMetadataFile;
  if (auto st = WriteFileAtomic(path, EncodeMetadata(meta), kMetadataMode); !st) {
    return Fail(Errorf("writer: write metadata %s: %w", path, st.error()));
  }
  return {};
}

void Writer::PublishMetadata(FilePublisher& publisher, const scraper::BookMeta& meta,
                             FilePublisher::Done done) const {
  auto dir = metadataDir(meta);
  if (!dir) return done(Fail(dir.error()));
  std::string path = *dir + "/" + kMetadataFile;
  publisher.Publish(
      path, EncodeMetadata(meta), kMetadataMode, [path, done = std::move(done)](Status st) {
        if (!st) return done(Fail(Errorf("writer: write metadata %s: %w", path, st.error())));
        done(Status{});
      });
}

Result<std::optional<scraper::BookMeta>> Writer::ReadMetadata(const std::string& slug) const {
  if (slugRefused(slug)) return std::optional<scraper::BookMeta>();
  std::string path = bookDir(slug) + "/" + kMetadataFile;
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::optional<scraper::BookMeta>();
    return Fail(Errorf("writer: read metadata %s: %w", path, text.error()));
  }
  auto meta = DecodeMetadata(*text);
  if (!meta) return Fail(Errorf("writer: unmarshal metadata %s: %w", path, meta.error()));
  return std::optional<scraper::BookMeta>(std::move(*meta));
}

bool Writer::ChapterExists(const std::string& slug, const scraper::ChapterRef& ref) const {
  if (slugRefused(slug)) return false;
  struct stat st;
  return stat(chapterPath(slug, ref).c_str(), &st) == 0;
}

Result<std::string> Writer::chapterFile(const std::string& slug,
                                        const scraper::ChapterRef& ref) const {
  if (slugRefused(slug)) return Fail(Errorf("writer: write chapter: %w", refusedSlug(slug)));
  std::string path = chapterPath(slug, ref);
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = MakeDirs(dir, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", dir, st.error()));
  return path;
}

namespace {

std::string chapterContent(const scraper::Chapter& chapter) {
  std::string content;
  content.reserve(chapter.Ref.Title.size() + chapter.Text.size() + 5);
  content.append("# ").append(chapter.Ref.Title).append("\n\n").append(chapter.Text).append("\n");
  return content;
}

}  // namespace

Status Writer::WriteChapter(const std::string& slug, const scraper::Chapter& chapter) const {
  auto path = chapterFile(slug, chapter.Ref);
  if (!path) return Fail(path.error());
  if (auto st = WriteFileAtomic(*path, chapterContent(chapter), kFileMode); !st) {
    return Fail(Errorf("writer: write chapter %s: %w", *path, st.error()));
  }
  return {};
}

void Writer::PublishChapter(FilePublisher& publisher, const std::string& slug,
                            const scraper::Chapter& chapter, FilePublisher::Done done) const {
  auto path = chapterFile(slug, chapter.Ref);
  if (!path) return done(Fail(path.error()));
  publisher.Publish(
      *path, chapterContent(chapter), kFileMode, [path = *path, done = std::move(done)](Status st) {
        if (!st) return done(Fail(Errorf("writer: write chapter %s: %w", path, st.error())));
        done(Status{});
      });
}

Result<std::string> Writer::ReadChapter(const std::string& slug, int64_t number) const {
  if (slugRefused(slug))
    return Fail(Errorf("writer: read chapter %d: %w", number, refusedSlug(slug)));
  scraper::ChapterRef ref;
  ref.Number = number;
  auto text = ReadFile(chapterPath(slug, ref));
  if (!text) return Fail(Errorf("writer: read chapter %d: %w", number, text.error()));
  return std::move(*text);
}

Result<std::vector<scraper::BookMeta>> Writer::ListBooks() const {
  std::vector<scraper::BookMeta> books;
  std::vector<std::string> slugs;
  {
    DirReader root(AT_FDCWD, root_.c_str());
    if (!root.ok()) {
      if (root.error() == ENOENT) return books;
      return Fail(Errorf("writer: list books: %w", OSError("open", root_, root.error())));
    }
    while (const dirent* e = root.Next()) {
      if (root.IsDir(e) && !slugRefused(e->d_name)) slugs.emplace_back(e->d_name);
    }
  }
  std::vector<std::optional<scraper::BookMeta>> found(slugs.size());
  parallelFor(slugs.size(), slugs.size() >= kParallelBooks, [&](size_t i) {
    // A file that cannot be read is skipped; one that was read but does not
    // parse is listed as an empty record.
    auto text = ReadFile(bookDir(slugs[i]) + "/" + kMetadataFile);
    if (!text) return;
    auto meta = DecodeMetadata(*text);
    found[i] = meta ? std::move(*meta) : scraper::BookMeta{};
  });
  for (auto& m : found) {
    if (m) books.push_back(std::move(*m));
  }
  std::stable_sort(
      books.begin(), books.end(),
      [](const scraper::BookMeta& a, const scraper::BookMeta& b) { return a.Title < b.Title; });
  return books;
}

std::set<std::string> Writer::LocalSlugs() const {
  std::set<std::string> slugs;
  DirReader root(AT_FDCWD, root_.c_str());
  while (const dirent* e = root.Next()) {
    if (!root.IsDir(e) || slugRefused(e->d_name)) continue;
    std::string meta = std::string(e->d_name) + "/" + kMetadataFile;
    struct stat st;
    if (fstatat(root.fd(), meta.c_str(), &st, 0) == 0) slugs.insert(e->d_name);
  }
  return slugs;
}

std::vector<ChapterInfo> Writer::ListChapters(const std::string& slug) const {
  std::vector<ChapterInfo> out;
  if (slugRefused(slug)) return out;
  // First the names, then the headings, which a large book reads with a few
  // threads.
  struct Block {
    std::string path;
    std::vector<std::pair<int64_t, std::string>> files;
    size_t first = 0;  // index of its first row in out
  };
  std::vector<Block> blocks;
  size_t total = 0;
  forEachBlock(bookDir(slug), [&](std::string path, DirReader& dir) {
    Block b{std::move(path), {}, total};
    while (const dirent* e = dir.Next()) {
      std::string_view name = e->d_name;
      if (!isChapterName(name)) continue;
      if (auto n = ParseDecimalInt(name.substr(8, name.size() - 11)))
        b.files.emplace_back(*n, name);
    }
    total += b.files.size();
    if (!b.files.empty()) blocks.push_back(std::move(b));
  });
  out.resize(total);
  parallelFor(blocks.size(), total >= kParallelChapters, [&](size_t i) {
    const Block& b = blocks[i];
    int fd = open(b.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t k = 0; k < b.files.size(); ++k) {
      const auto& [n, name] = b.files[k];
      // A block that vanished since its listing reads like unreadable files.
      TitleParts t = fd >= 0 ? chapterTitle(fd, name.c_str(), n) : unreadableTitle(n);
      out[b.first + k] = ChapterInfo{n, std::move(t.Title), std::move(t.Date)};
    }
    if (fd >= 0) close(fd);
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const ChapterInfo& a, const ChapterInfo& b) { return a.Number < b.Number; });
  return out;
}

int64_t Writer::CountChapters(const std::string& slug) const {
  if (slugRefused(slug)) return 0;
  int64_t count = 0;
  forEachBlock(bookDir(slug), [&](const std::string&, DirReader& dir) {
    while (const dirent* e = dir.Next()) count += isChapterName(e->d_name);
  });
  return count;
}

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

Result<FileInfo> Writer::RankingFileInfo() const {
  std::string path = rankingPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(OSError("stat", path, errno));
  FileInfo info;
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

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
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - mtime > kRankingPageMaxAge) return std::string();
  return std::move(*text);
}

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
