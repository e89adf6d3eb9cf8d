// The metadata file: its text and the Writer's operations on it.
#include <utility>

#include "base/format.h"
#include "base/yaml.h"
#include "writer/files.h"
#include "writer/layout.h"
#include "writer/writer.h"

namespace quillery::writer {

// Keys go out in a fixed order. The slug, title, author and source_url are written even when
// empty; the others are left out when empty or zero. DecodeMetadata leaves an absent key at its
// default, so a record with those fields unset still reads back equal.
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
  if (!meta.Language.empty()) w.String("language", meta.Language);
  return w.text();
}

// Starts from an empty record and fills in the fields whose keys are present. Other keys are not
// looked at, so a file with extra entries still loads. The first value of the wrong type fails the
// whole decode, and no half-filled record is returned.
Result<scraper::BookMeta> DecodeMetadata(std::string_view text) {
  auto root = ParseYAML(text);
  if (!root) return Fail(root.error());
  scraper::BookMeta m;
  // An empty file parses to a null node and counts as an empty record, not as an error.
  if (root->kind == YAMLNode::Kind::kNull) return m;
  if (root->kind != YAMLNode::Kind::kMapping) {
    return Fail("yaml: the document is not a mapping");
  }
  // Each row ties a key to the member of m it fills. A new string field needs a row here and a
  // line in EncodeMetadata, or it is lost between writing and reading.
  struct StringField {
    const char* key;
    std::string* out;
  } strings[] = {{"slug", &m.Slug},           {"title", &m.Title},   {"author", &m.Author},
                 {"cover", &m.Cover},         {"status", &m.Status}, {"summary", &m.Summary},
                 {"source_url", &m.SourceURL}, {"language", &m.Language}};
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

// The book directory, made ready for its metadata file: created, and cleared
// of what killed runs left behind.
Result<std::string> Writer::metadataDir(const scraper::BookMeta& meta) const {
  // The slug becomes part of a path, so it is checked before any directory is created from it.
  if (SlugRefused(meta.Slug))
    return Fail(Errorf("writer: write metadata: %w", RefusedSlug(meta.Slug)));
  std::string dir = bookDir(meta.Slug);
  if (auto st = MakeDirs(dir, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", dir, st.error()));
  // A run killed in the middle of a write leaves a temporary file; the next
  // scrape of the book clears those (its chapters are written after this).
  writer::RemoveStaleTemporaries(dir, 2);
  return dir;
}

// Writes on the caller's thread and returns the outcome; PublishMetadata puts the same text at the
// same path through a publisher.
Status Writer::WriteMetadata(const scraper::BookMeta& meta) const {
  auto dir = metadataDir(meta);
  // The error already says which step failed, so it is passed on without another prefix.
  if (!dir) return Fail(dir.error());
  std::string path = *dir + "/" + kMetadataFile;
  if (auto st = WriteFileAtomic(path, EncodeMetadata(meta), kMetadataMode); !st) {
    return Fail(Errorf("writer: write metadata %s: %w", path, st.error()));
  }
  return {};
}

// The directory is made here, on the caller's thread, because Publish requires it to exist. The
// encoded text is handed over with the call, so meta need not outlive it.
void Writer::PublishMetadata(FilePublisher& publisher, const scraper::BookMeta& meta,
                             FilePublisher::Done done) const {
  auto dir = metadataDir(meta);
  // Nothing has been queued yet, so done runs on the calling thread before this method returns.
  if (!dir) return done(Fail(dir.error()));
  std::string path = *dir + "/" + kMetadataFile;
  // The callback can run after this method has returned, so it owns its copy of path and done
  // itself.
  publisher.Publish(
      path, EncodeMetadata(meta), kMetadataMode, [path, done = std::move(done)](Status st) {
        if (!st) return done(Fail(Errorf("writer: write metadata %s: %w", path, st.error())));
        done(Status{});
      });
}

// An error means the file could not be read or decoded, an empty optional that there is no such
// book. A refused slug counts as absent here, while the write methods report it as an error.
Result<std::optional<scraper::BookMeta>> Writer::ReadMetadata(const std::string& slug) const {
  if (SlugRefused(slug)) return std::optional<scraper::BookMeta>();
  std::string path = bookDir(slug) + "/" + kMetadataFile;
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::optional<scraper::BookMeta>();
    return Fail(Errorf("writer: read metadata %s: %w", path, text.error()));
  }
  // The slug in the record is the one stored in the file; it is not compared with the argument.
  auto meta = DecodeMetadata(*text);
  if (!meta) return Fail(Errorf("writer: unmarshal metadata %s: %w", path, meta.error()));
  return std::optional<scraper::BookMeta>(std::move(*meta));
}

}  // namespace quillery::writer
