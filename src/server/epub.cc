/*
 * Builds an EPUB 3 book from metadata, an optional cover and chapter Markdown, and writes it as a
 * zip archive to the caller's file descriptor through libzip. WriteEPUB makes the small documents
 * up front and queues a callback for each chapter; the chapters are read, rendered and compressed
 * while Archive::Close runs. FileSink is the archive's destination and LazyEntry the origin of one
 * chapter. An archive error sticks, so later adds do nothing and Close reports it. The package,
 * both tables of contents and the archive entries take chapter names from the same helpers, which
 * keeps their references matching.
 */
#include "server/epub.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "server/markdown.h"
#include "server/xml.h"

namespace quillery::server {

namespace {

// Stops inside the open title element: xhtmlStart adds the title and closes the head. The epub
// namespace is declared here because the bodies use epub:type, which would be an undeclared prefix
// in XML otherwise.
constexpr char kXHTMLHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
    "xml:lang=\"en\" lang=\"en\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>";

constexpr char kStyle[] =
    "body { margin: 0 4%; line-height: 1.45; }\n"
    "h1 { font-size: 1.4em; margin: 1em 0 .8em; line-height: 1.25; }\n"
    "p { margin: 0 0 .8em; }\n"
    "blockquote { margin: 0 0 .8em 1.2em; padding-left: .8em; border-left: 3px solid #999; }\n"
    "table { border-collapse: collapse; margin: 0 0 .8em; }\n"
    "th, td { border: 1px solid #999; padding: .2em .5em; }\n"
    "hr { margin: 1.5em 0; }\n"
    ".cover { margin: 0; padding: 0; text-align: center; }\n"
    ".cover img { max-width: 100%; max-height: 100%; }\n"
    ".meta { color: #555; }\n";

// The opening of an XHTML document down to the start of its body. css: the
// style sheet's address relative to the document.
std::string xhtmlStart(std::string_view title, std::string_view css) {
  std::string out = kXHTMLHead;
  // The title comes in as plain text and is escaped here, so a caller that escaped it first would
  // show entities to the reader. The css address goes in as it is.
  out += XMLEscape(title);
  out += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"";
  out += css;
  out += "\"/>\n</head>\n<body>\n";
  return out;
}

// Closes the body and html elements that xhtmlStart leaves open, so each document built on
// xhtmlStart ends with it.
constexpr char kXHTMLEnd[] = "</body>\n</html>\n";

// An untitled chapter is named by its number, such as "Chapter 12". Both tables of contents and
// the chapter's own heading call this, so they agree. The result is not escaped yet.
std::string chapterTitle(const writer::ChapterInfo& c) {
  return c.Title.empty() ? Format("Chapter %d", c.Number) : c.Title;
}

// Relative to OEBPS/, where the package and both tables of contents lie: chapter 7 is
// "text/chapter-7.xhtml", and WriteEPUB puts "OEBPS/" before it for the archive entry.
std::string chapterHref(int64_t n) { return Format("text/chapter-%d.xhtml", n); }
// The letter is needed because an XML id may not begin with a digit. Manifest and spine both use
// this id.
std::string chapterID(int64_t n) { return Format("c%d", n); }

bool webLink(std::string_view href) {
  auto lower = ToLower(href.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool keptLink(std::string_view href) {
  return webLink(href) || ToLower(href.substr(0, 7)) == "mailto:";
}

// Rendered XHTML with images reduced to their alternative text and links that
// are not http(s) or mailto addresses to their text. The renderer's markup is
// regular: attribute values are escaped, so '"' ends them, and links do not
// nest.
std::string epubSafe(std::string_view html) {
  // Copies the text between tags untouched and looks at each '<' in turn. One flag for an open
  // replacement is enough because links do not nest.
  std::string out;
  out.reserve(html.size());
  bool spanOpen = false;
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    std::string_view rest = html.substr(lt);
    if (rest.starts_with("<img ")) {
      size_t end = rest.find("/>");
      size_t alt = rest.find(" alt=\"");
      // Without a closing "/>" the tag is taken to run to the end of the text: the two characters
      // subtracted here are added back when i moves on. The length cannot go below zero, since
      // rest begins with the five characters of "<img ".
      if (end == std::string_view::npos) end = rest.size() - 2;
      // An alt attribute found beyond the end of this tag belongs to a later image and is not
      // used. The value is copied without escaping because the renderer escaped it already.
      if (alt != std::string_view::npos && alt < end) {
        size_t from = alt + 6;
        size_t to = rest.find('"', from);
        if (to != std::string_view::npos && to <= end) out.append(rest.substr(from, to - from));
      }
      i = lt + end + 2;
      continue;
    }
    if (rest.starts_with("<a href=\"")) {
      size_t q = rest.find('"', 9);
      // The search for '>' starts at the quote that ends the address, so a '>' within the address
      // does not end the tag early.
      size_t end = rest.find('>', q == std::string_view::npos ? 9 : q);
      if (q != std::string_view::npos && end != std::string_view::npos &&
          !keptLink(rest.substr(9, q - 9))) {
        // For example, <a href="/ch/2">next</a> becomes <span>next</span>. The span keeps the
        // markup balanced in place of the anchor.
        out += "<span>";
        spanOpen = true;
        i = lt + end + 1;
        continue;
      }
    }
    // An end tag is replaced just when its start tag was; the end tag of a kept link falls through
    // and is copied.
    if (spanOpen && rest.starts_with("</a>")) {
      out += "</span>";
      spanOpen = false;
      i = lt + 4;
      continue;
    }
    // Any other tag is passed on by copying its '<' alone; the next round copies the rest of it as
    // text up to the following '<'.
    out.push_back('<');
    i = lt + 1;
  }
  return out;
}

// The file's Markdown after its first heading line.
std::string_view chapterBody(std::string_view file) {
  // Skips blank lines, then looks at one line only. "# Title" is dropped because ChapterDocument
  // writes its own heading from the title; a line such as "## Part" or plain text is kept and
  // begins the result. A file of blank lines gives an empty body.
  std::string_view rest = file;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view after =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view t = TrimSpace(line);
    if (t.empty()) {
      rest = after;
      continue;
    }
    if (t == "#" || t.starts_with("# ")) return after;
    return rest;
  }
  return rest;
}

// A libzip write source over a file descriptor: the archive's destination.
// The descriptor stays the caller's.
struct FileSink {
  // Reading and writing keep separate positions, and pread and pwrite take them explicitly, so the
  // descriptor's own file offset is neither used nor moved.
  int fd = -1;
  zip_uint64_t rpos = 0;
  zip_uint64_t wpos = 0;
  zip_error_t err;

  // Asks the system each time, because the file grows as the archive is written. On failure it
  // records the error for ZIP_SOURCE_ERROR and returns -1.
  zip_int64_t size() {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      zip_error_set(&err, ZIP_ER_READ, errno);
      return -1;
    }
    return st.st_size;
  }

  // libzip drives the sink through this one function. A result of -1 means failure, and libzip
  // then asks for the details with ZIP_SOURCE_ERROR, so each failing branch leaves them in err
  // first.
  static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSink*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
        if (st == nullptr) return -1;
        zip_int64_t n = s->size();
        if (n < 0) return -1;
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(n);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        s->rpos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n = pread(s->fd, data, len, static_cast<off_t>(s->rpos));
        if (n < 0) {
          zip_error_set(&s->err, ZIP_ER_READ, errno);
          return -1;
        }
        s->rpos += static_cast<zip_uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        zip_int64_t n = s->size();
        if (n < 0) return -1;
        // libzip's helper turns the seek request into an absolute offset, checked against the
        // file's current size, and sets err when it does not fit.
        zip_int64_t off = zip_source_seek_compute_offset(s->rpos, static_cast<zip_uint64_t>(n),
                                                         data, len, &s->err);
        if (off < 0) return -1;
        s->rpos = static_cast<zip_uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->rpos);
      // Starting, abandoning and removing the archive all come to the same thing here: an empty
      // file with the write position at 0. Whatever the descriptor's file held before is lost.
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
        s->wpos = 0;
        if (ftruncate(s->fd, 0) != 0) {
          zip_error_set(&s->err, ZIP_ER_WRITE, errno);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_WRITE: {
        const char* p = static_cast<const char*>(data);
        zip_uint64_t done = 0;
        // pwrite may take fewer bytes than asked for, so the rest is offered again from where it
        // stopped. An interrupted call is repeated; a call that writes nothing counts as a full
        // disk, which also keeps the loop from running for ever.
        while (done < len) {
          ssize_t n = pwrite(s->fd, p + done, len - done, static_cast<off_t>(s->wpos + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            zip_error_set(&s->err, ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
            return -1;
          }
          done += static_cast<zip_uint64_t>(n);
        }
        s->wpos += done;
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* a = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->err);
        if (a == nullptr) return -1;
        zip_int64_t base = 0;
        // The new position is a base plus the signed offset: with wpos at 100, SEEK_CUR and -30
        // give 70. libzip moves back like this to complete an entry's header after its data, so
        // the destination must be seekable.
        if (a->whence == SEEK_CUR) {
          base = static_cast<zip_int64_t>(s->wpos);
        } else if (a->whence == SEEK_END) {
          base = s->size();
          if (base < 0) return -1;
        } else if (a->whence != SEEK_SET) {
          zip_error_set(&s->err, ZIP_ER_INVAL, 0);
          return -1;
        }
        // A position before the start of the file is refused, since the cast to unsigned below
        // would make it a huge offset.
        if (base + a->offset < 0) {
          zip_error_set(&s->err, ZIP_ER_INVAL, 0);
          return -1;
        }
        s->wpos = static_cast<zip_uint64_t>(base + a->offset);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->wpos);
      // Nothing is left to do on commit, as the data went straight to the descriptor. Nothing is
      // freed either: the sink is a member of Archive and the descriptor is the caller's.
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// A document made only when libzip comes to it, and dropped once written:
// chapters exist in memory one at a time. libzip asks for the size just
// before it reads the data; telling it keeps the entry out of Zip64 form.
struct LazyEntry {
  std::function<Result<std::string>()> make;
  std::optional<Error>* failure = nullptr;  // the first failure of the archive
  std::string data;
  bool loaded = false;
  std::optional<size_t> size;  // known once made; asked for again after close
  size_t pos = 0;
  zip_error_t err;

  // Makes the document unless it is in memory already, so a STAT followed by an OPEN makes it
  // once. After a CLOSE it would be made again, so make must be able to run more than once.
  bool load() {
    if (loaded) return true;
    auto made = make();
    if (!made) {
      // The first failure is kept with its full message, because libzip's own error can carry no
      // more than the code set on the next line. Archive::Close reports the kept one.
      if (!*failure) *failure = made.error();
      zip_error_set(&err, ZIP_ER_READ, 0);
      return false;
    }
    data = std::move(*made);
    loaded = true;
    size = data.size();
    return true;
  }

  static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<LazyEntry*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_OPEN:
        if (!e->load()) return -1;
        e->pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Gives out what is left, up to len: a 10-byte document read 4 bytes at a time yields 4,
        // 4, 2 and then 0, which tells libzip that the data has ended.
        size_t n = std::min<size_t>(len, e->data.size() - e->pos);
        std::memcpy(data, e->data.data() + e->pos, n);
        e->pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        // Assigning an empty string would keep the capacity.
        std::string().swap(e->data);
        e->loaded = false;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->err);
        if (st == nullptr) return -1;
        // A size learnt earlier is answered without making the document again, even after its data
        // was dropped.
        if (!e->size && !e->load()) return -1;
        zip_stat_init(st);
        st->size = *e->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->err, data, len);
      // The entry is allocated by AddLazy and belongs to its libzip source, which sends this
      // command when it is done with it. The entry must not be touched afterwards.
      case ZIP_SOURCE_FREE:
        zip_error_fini(&e->err);
        delete e;
        return 0;
      default:
        zip_error_set(&e->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Holds libzip's archive handle and everything its sources point to. Those sources keep the
// addresses of sink_, failure_ and the strings in kept_, so an Archive must stay where it was
// built until it is closed or destroyed.
class Archive {
 public:
  explicit Archive(int fd) {
    sink_.fd = fd;
    zip_error_init(&sink_.err);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&FileSink::Callback, &sink_, &err);
    if (src != nullptr) {
      // ZIP_TRUNCATE makes libzip ignore any archive already in the file, so entries are numbered
      // from 0. On success the archive owns the source; on failure it is still ours to free.
      za_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
      if (za_ == nullptr) zip_source_free(src);
    }
    // A constructor cannot return the failure, so it is stored: the adds then do nothing and Close
    // returns it.
    if (za_ == nullptr) error_ = Error(Format("epub: open archive: %s", zip_error_strerror(&err)));
    zip_error_fini(&err);
  }
  ~Archive() {
    // The handle is still set when Close was not reached or failed; discarding it frees the
    // sources without writing the archive. This must come before the sink's error is released,
    // because those sources still use the sink.
    if (za_ != nullptr) zip_discard(za_);
    zip_error_fini(&sink_.err);
  }

  // Adds a document held until Close.
  void Add(const std::string& name, std::string data, bool store = false) {
    if (!ok()) return;
    kept_.push_back(std::move(data));
    const std::string& d = kept_.back();
    // The buffer source points into the kept string and does not own it (the last argument is 0).
    zip_source_t* src = zip_source_buffer(za_, d.data(), d.size(), 0);
    added(name, src, store);
  }

  // Adds a document made when it is written.
  void AddLazy(const std::string& name, std::function<Result<std::string>()> make) {
    if (!ok()) return;
    auto* e = new LazyEntry;
    e->make = std::move(make);
    e->failure = &failure_;
    zip_error_init(&e->err);
    zip_source_t* src = zip_source_function(za_, &LazyEntry::Callback, e);
    // With no source there is nothing to send ZIP_SOURCE_FREE, so the entry is deleted here. In
    // the other case, even when adding the entry fails, freeing the source deletes it.
    if (src == nullptr) {
      zip_error_fini(&e->err);
      delete e;
    }
    added(name, src, false);
  }

  void SetTime(std::chrono::system_clock::time_point t) {
    mtime_ = std::chrono::system_clock::to_time_t(t);
  }

  Status Close() {
    if (!ok()) return Fail(*error_);
    // Every entry gets the same time, so the order of SetTime and the adds does not matter as long
    // as SetTime comes before Close.
    for (zip_uint64_t i = 0; i < count_; ++i) zip_file_set_mtime(za_, i, mtime_, 0);
    // The actual writing happens in this call, including reading and rendering the chapters
    // through LazyEntry, so it can take long and fail for reasons outside libzip.
    if (zip_close(za_) != 0) {
      std::string why = zip_error_strerror(zip_get_error(za_));
      // A chapter's own failure explains more than the general read error libzip makes of it, so
      // it is preferred.
      if (failure_) return Fail(Errorf("epub: %w", *failure_));
      return Fail(Error(Format("epub: write archive: %s", why)));
    }
    // A successful zip_close has freed the handle; clearing it keeps the destructor from
    // discarding it a second time.
    za_ = nullptr;
    return {};
  }

 private:
  bool ok() const { return !error_ && za_ != nullptr; }

  void added(const std::string& name, zip_source_t* src, bool store) {
    // A null source stands for a failure to make one and takes the same error path. On success
    // libzip owns the source; on failure it must be freed here. Without an overwrite flag, a name
    // already in the archive is a failure.
    zip_int64_t idx = src == nullptr ? -1 : zip_file_add(za_, name.c_str(), src, 0);
    if (idx < 0) {
      if (src != nullptr) zip_source_free(src);
      error_ = Error(Format("epub: add %s: %s", name, zip_error_strerror(zip_get_error(za_))));
      return;
    }
    ++count_;
    if (store) {
      zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    } else {
      zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
  }

  FileSink sink_;
  zip_t* za_ = nullptr;
  std::optional<Error> error_;
  // The first failure to make a lazy document, set through LazyEntry::failure during Close. It is
  // separate from error_, which holds failures to open the archive or add to it.
  std::optional<Error> failure_;
  // A deque, because adding at its end does not move the strings already in it. libzip holds
  // pointers to their bytes, and a growing vector would move short strings and leave those
  // pointers dangling.
  std::deque<std::string> kept_;
  zip_uint64_t count_ = 0;
  time_t mtime_ = 0;
};

// Falls back to the slug when the title is empty or blank, so that the required title element has
// text. Not escaped.
std::string bookTitle(const scraper::BookMeta& m) {
  std::string_view t = TrimSpace(m.Title);
  return t.empty() ? m.Slug : std::string(t);
}

// The package and the NCX must carry the same identifier, so both take it from here. It depends on
// the metadata alone, which lets a reader recognise a later export of the same book.
std::string identifier(const scraper::BookMeta& m) {
  if (!m.SourceURL.empty()) return m.SourceURL;
  return "urn:quillery:book:" + m.Slug;
}

constexpr char kContainer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles>\n"
    "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "</rootfiles>\n"
    "</container>\n";

// Hrefs are relative to OEBPS/ and must match the names WriteEPUB gives the entries. The ids
// referred to by the spine, the toc attribute and the cover meta must be those in the manifest.
// Optional metadata that is blank is left out.
std::string packageDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  const auto& m = b.Meta;
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"book-id\" xml:lang=\"en\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
  o += "<dc:identifier id=\"book-id\">" + XMLEscape(identifier(m)) + "</dc:identifier>\n";
  o += "<dc:title>" + XMLEscape(bookTitle(m)) + "</dc:title>\n";
  if (!TrimSpace(m.Author).empty()) o += "<dc:creator>" + XMLEscape(m.Author) + "</dc:creator>\n";
  o += "<dc:language>en</dc:language>\n";
  if (!TrimSpace(m.Summary).empty()) {
    o += "<dc:description>" + XMLEscape(m.Summary) + "</dc:description>\n";
  }
  for (const auto& g : m.Genres) {
    if (!TrimSpace(g).empty()) o += "<dc:subject>" + XMLEscape(g) + "</dc:subject>\n";
  }
  if (!m.SourceURL.empty()) o += "<dc:source>" + XMLEscape(m.SourceURL) + "</dc:source>\n";
  o += "<meta property=\"dcterms:modified\">" + XMLTime(b.Modified) + "</meta>\n";
  // The older way to name the cover, for EPUB 2 readers; EPUB 3 readers go by the cover-image
  // property in the manifest. Both point to the same item.
  if (b.CoverData) o += "<meta name=\"cover\" content=\"cover-image\"/>\n";
  o += "</metadata>\n<manifest>\n";
  o += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
       "properties=\"nav\"/>\n";
  o += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
  o += "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
  if (b.CoverData) {
    o += "<item id=\"cover-image\" href=\"images/cover." + b.CoverType.Extension +
         "\" media-type=\"" + b.CoverType.MediaType + "\" properties=\"cover-image\"/>\n";
    o += "<item id=\"cover\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  }
  o += "<item id=\"titlepage\" href=\"titlepage.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  for (const auto& c : chapters) {
    o += "<item id=\"" + chapterID(c.Number) + "\" href=\"" + chapterHref(c.Number) +
         "\" media-type=\"application/xhtml+xml\"/>\n";
  }
  o += "</manifest>\n<spine toc=\"ncx\">\n";
  if (b.CoverData) o += "<itemref idref=\"cover\"/>\n";
  o += "<itemref idref=\"titlepage\"/>\n";
  // The spine sets the reading order, which is the order of the chapters as given.
  for (const auto& c : chapters) o += "<itemref idref=\"" + chapterID(c.Number) + "\"/>\n";
  o += "</spine>\n</package>\n";
  return o;
}

std::string navDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  std::string o = xhtmlStart(bookTitle(b.Meta), "style.css");
  o += "<nav epub:type=\"toc\" id=\"toc\">\n<h1>Contents</h1>\n<ol>\n";
  for (const auto& c : chapters) {
    o += "<li><a href=\"" + chapterHref(c.Number) + "\">" + XMLEscape(chapterTitle(c)) +
         "</a></li>\n";
  }
  // A list may not be empty: a book without chapters lists its title page.
  if (chapters.empty())
    o += "<li><a href=\"titlepage.xhtml\">" + XMLEscape(bookTitle(b.Meta)) + "</a></li>\n";
  o += "</ol>\n</nav>\n";
  o += kXHTMLEnd;
  return o;
}

// The EPUB 2 table of contents, for readers that do not know nav.xhtml. It lists the same entries
// in the same order as navDocument.
std::string ncxDocument(const EPUBBook& b, const std::vector<writer::ChapterInfo>& chapters) {
  std::string o =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"en\">\n"
      "<head>\n";
  o += "<meta name=\"dtb:uid\" content=\"" + XMLEscape(identifier(b.Meta)) + "\"/>\n";
  o += "<meta name=\"dtb:depth\" content=\"1\"/>\n"
       "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
       "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
       "</head>\n";
  o += "<docTitle><text>" + XMLEscape(bookTitle(b.Meta)) + "</text></docTitle>\n<navMap>\n";
  // Adds one entry to o. The label is escaped here; src is not, as the callers pass addresses made
  // in this code.
  auto point = [&o](size_t order, std::string_view label, std::string_view src) {
    o += Format("<navPoint id=\"np-%d\" playOrder=\"%d\"><navLabel><text>", order, order);
    o += XMLEscape(label);
    o += "</text></navLabel><content src=\"";
    o += src;
    o += "\"/></navPoint>\n";
  };
  for (size_t i = 0; i < chapters.size(); ++i) {
    // The order counts positions from 1 and not chapter numbers: chapters 5 and 9 alone become
    // np-1 and np-2.
    point(i + 1, chapterTitle(chapters[i]), chapterHref(chapters[i].Number));
  }
  if (chapters.empty()) point(1, bookTitle(b.Meta), "titlepage.xhtml");
  o += "</navMap>\n</ncx>\n";
  return o;
}

// Needs the cover's type, so WriteEPUB calls it only when there is cover data. The image address
// must match the entry name built there from the same extension.
std::string coverDocument(const EPUBBook& b) {
  std::string o = xhtmlStart("Cover", "style.css");
  o += "<section class=\"cover\" epub:type=\"cover\">\n<img src=\"images/cover." +
       b.CoverType.Extension + "\" alt=\"" + XMLEscape(bookTitle(b.Meta)) + "\"/>\n</section>\n";
  o += kXHTMLEnd;
  return o;
}

std::string titlePage(const EPUBBook& b, size_t chapters) {
  const auto& m = b.Meta;
  std::string o = xhtmlStart(bookTitle(m), "style.css");
  o += "<section epub:type=\"titlepage\">\n<h1>" + XMLEscape(bookTitle(m)) + "</h1>\n";
  if (!TrimSpace(m.Author).empty()) o += "<p class=\"meta\">" + XMLEscape(m.Author) + "</p>\n";
  if (!TrimSpace(m.Status).empty()) {
    o += "<p class=\"meta\">Status: " + XMLEscape(m.Status) + "</p>\n";
  }
  std::string genres;
  for (const auto& g : m.Genres) {
    if (TrimSpace(g).empty()) continue;
    if (!genres.empty()) genres += ", ";
    genres += g;
  }
  // The names are joined first and escaped once as a whole, so nothing in the list is escaped
  // twice.
  if (!genres.empty()) o += "<p class=\"meta\">Genres: " + XMLEscape(genres) + "</p>\n";
  o += Format("<p class=\"meta\">%d chapter%s</p>\n", chapters, chapters == 1 ? "" : "s");
  std::string_view summary = m.Summary;
  // Each line of the summary with text becomes its own paragraph and blank lines vanish: "A\n\nB"
  // gives two paragraphs. The last line needs no newline, and the empty view then ends the loop.
  while (!summary.empty()) {
    size_t nl = summary.find('\n');
    std::string_view line = TrimSpace(summary.substr(0, nl));
    summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
    if (!line.empty()) o += "<p>" + XMLEscape(line) + "</p>\n";
  }
  if (!m.SourceURL.empty()) {
    o += "<p class=\"meta\">Source: ";
    // Only an http or https address becomes a link, the same test epubSafe applies to web links in
    // chapters; another source is shown as text.
    if (webLink(m.SourceURL)) {
      o += "<a href=\"" + XMLEscape(m.SourceURL) + "\">" + XMLEscape(m.SourceURL) + "</a>";
    } else {
      o += XMLEscape(m.SourceURL);
    }
    o += "</p>\n";
  }
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

}  // namespace

// The title is plain text and replaces the first heading of the file, which chapterBody removes.
// Only the rendered Markdown goes through epubSafe, not the frame around it. The style sheet is
// one level up because chapters lie in text/.
Result<std::string> ChapterDocument(std::string_view title, std::string_view file) {
  std::string html;
  if (auto st = mdXHTML().Convert(chapterBody(file), &html); !st) return Fail(st.error());
  std::string o = xhtmlStart(title, "../style.css");
  o += "<section epub:type=\"chapter\">\n<h1>" + XMLEscape(title) + "</h1>\n";
  o += epubSafe(html);
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

Status WriteEPUB(const EPUBBook& book, const ChapterSource& source, int fd) {
  std::vector<writer::ChapterInfo> chapters;
  chapters.reserve(book.Chapters.size());
  for (const auto& c : book.Chapters) {
    // Keeps the first of neighbouring chapters with the same number. Repeats would give duplicate
    // ids and an entry name that libzip refuses. Only neighbours are compared, so equal numbers
    // must stand together in the input.
    if (!chapters.empty() && chapters.back().Number == c.Number) continue;
    chapters.push_back(c);
  }
  Archive a(fd);
  a.SetTime(book.Modified);
  // EPUB requires this entry to come first in the archive and to be uncompressed, so that the file
  // type can be recognised from the first bytes. Keep it before the other adds.
  a.Add("mimetype", "application/epub+zip", /*store=*/true);
  a.Add("META-INF/container.xml", kContainer);
  a.Add("OEBPS/content.opf", packageDocument(book, chapters));
  a.Add("OEBPS/nav.xhtml", navDocument(book, chapters));
  a.Add("OEBPS/toc.ncx", ncxDocument(book, chapters));
  a.Add("OEBPS/style.css", kStyle);
  if (book.CoverData) {
    a.Add("OEBPS/cover.xhtml", coverDocument(book));
    // Stored as it is, since image formats such as JPEG and PNG are compressed already and
    // deflating them again gains little.
    a.Add("OEBPS/images/cover." + book.CoverType.Extension, *book.CoverData, /*store=*/true);
  }
  a.Add("OEBPS/titlepage.xhtml", titlePage(book, chapters.size()));
  for (const auto& c : chapters) {
    // Capturing source by reference works because the callback runs within a.Close(), before this
    // function returns. The chapter is copied since the loop variable is a reference.
    a.AddLazy("OEBPS/" + chapterHref(c.Number), [&source, c]() -> Result<std::string> {
      auto file = source(c.Number);
      if (!file) return Fail(Errorf("read chapter %d: %w", c.Number, file.error()));
      auto doc = ChapterDocument(chapterTitle(c), *file);
      if (!doc) return Fail(Errorf("render chapter %d: %w", c.Number, doc.error()));
      return doc;
    });
  }
  return a.Close();
}

// Gives the name twice: a plain ASCII form, and the exact title percent-encoded in filename*,
// which clients that know it prefer. "Café 1" gives filename="Caf__ 1.epub" and
// filename*=UTF-8''Caf%C3%A9%201.epub.
std::string EPUBContentDisposition(const scraper::BookMeta& meta) {
  std::string title = bookTitle(meta);
  std::string ascii;
  for (unsigned char c : title) {
    if (ascii.size() >= 80) break;
    // Works on bytes, so a two-byte letter turns into two underscores. Quotes, backslashes and
    // control characters are replaced as well, which keeps the quoted value from ending early.
    // strchr also finds the terminating zero, hence the separate test for c != 0.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr(" -_.,()", c) != nullptr;
    ascii.push_back(keep && c != 0 ? static_cast<char>(c) : '_');
  }
  std::string encoded;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : title + ".epub") {
    // These are the characters RFC 5987 allows unescaped; other bytes become '%' and two hex
    // digits, so 0xC3 is written as %C3. Unlike the ASCII form, this one is not cut at 80
    // characters.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  return "attachment; filename=\"" + ascii + ".epub\"; filename*=UTF-8''" + encoded;
}

}  // namespace quillery::server
