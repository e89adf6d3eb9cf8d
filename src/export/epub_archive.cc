/*
 * Feeds libzip through two kinds of callback source: one turns its reads, writes and seeks into
 * calls on a file descriptor, the other builds an entry's bytes on demand. Archive opens the zip
 * over the first, and Add and AddLazy pass entry sources to added, which registers and counts
 * them. Entries are written only in Close, where zip_close pulls their data and pushes the zip
 * into the descriptor. An error while adding lands in error_ and stops further additions; a
 * deferred document's error lands in failure_.
 */
#include "export/epub_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quillery::exports::epub_internal {

// A libzip write source over a file descriptor: the archive's destination.
// The descriptor stays the caller's.
struct FileSink {
  int fd = -1;
  // The read and write positions are kept apart from each other and from the descriptor's own
  // offset, which pread and pwrite leave alone.
  zip_uint64_t rpos = 0;
  zip_uint64_t wpos = 0;
  zip_error_t err;

  zip_int64_t size() {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      zip_error_set(&err, ZIP_ER_READ, errno);
      return -1;
    }
    return st.st_size;
  }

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
        zip_int64_t off = zip_source_seek_compute_offset(s->rpos, static_cast<zip_uint64_t>(n),
                                                         data, len, &s->err);
        if (off < 0) return -1;
        s->rpos = static_cast<zip_uint64_t>(off);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->rpos);
      // The three commands share one action: cut the file to nothing and restart at 0. A write
      // that is rolled back therefore leaves an empty file, not the earlier content.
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
        // pwrite may take fewer bytes than asked. For len 10 and a first return of 6, the next
        // round writes 4 bytes at wpos + 6. A return of 0 is reported as ENOSPC, since retrying it
        // could loop forever; wpos moves only once the whole block is out.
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
      // libzip seeks back to complete a local header after the entry's data. With wpos 100,
      // SEEK_CUR and offset -30 give 70; a result below 0 is refused.
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* a = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->err);
        if (a == nullptr) return -1;
        zip_int64_t base = 0;
        if (a->whence == SEEK_CUR) {
          base = static_cast<zip_int64_t>(s->wpos);
        } else if (a->whence == SEEK_END) {
          base = s->size();
          if (base < 0) return -1;
        } else if (a->whence != SEEK_SET) {
          zip_error_set(&s->err, ZIP_ER_INVAL, 0);
          return -1;
        }
        if (base + a->offset < 0) {
          zip_error_set(&s->err, ZIP_ER_INVAL, 0);
          return -1;
        }
        s->wpos = static_cast<zip_uint64_t>(base + a->offset);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->wpos);
      // Nothing is buffered here, so a commit has no work left. FREE must not delete the sink,
      // which Archive owns through sink_.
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

namespace {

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

  // Makes the document unless it is already in memory, so STAT followed by OPEN costs one call of
  // make. After CLOSE, a new OPEN would call make again.
  bool load() {
    if (loaded) return true;
    auto made = make();
    if (!made) {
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
        if (!e->size && !e->load()) return -1;
        zip_stat_init(st);
        st->size = *e->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->err, data, len);
      // The entry deletes itself when libzip lets go of its source; e must not be touched
      // afterwards.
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

}  // namespace

Archive::Archive(int fd) : sink_(std::make_unique<FileSink>()) {
  sink_->fd = fd;
  zip_error_init(&sink_->err);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&FileSink::Callback, sink_.get(), &err);
  if (src != nullptr) {
    za_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za_ == nullptr) zip_source_free(src);
  }
  if (za_ == nullptr) error_ = Error(Format("epub: open archive: %s", zip_error_strerror(&err)));
  zip_error_fini(&err);
}

Archive::~Archive() {
  // After a successful Close za_ is null and there is nothing to discard. Otherwise the unwritten
  // changes are dropped here, while the sink that libzip may still call is alive.
  if (za_ != nullptr) zip_discard(za_);
  zip_error_fini(&sink_->err);
}

void Archive::Add(const std::string& name, std::string data, bool store) {
  if (!ok()) return;
  // The buffer source points into the string without copying it, so the bytes must stay put until
  // Close. A deque does not move its elements on push_back; a growing vector would.
  kept_.push_back(std::move(data));
  const std::string& d = kept_.back();
  zip_source_t* src = zip_source_buffer(za_, d.data(), d.size(), 0);
  added(name, src, store);
}

void Archive::AddLazy(const std::string& name, std::function<Result<std::string>()> make) {
  if (!ok()) return;
  auto* e = new LazyEntry;
  e->make = std::move(make);
  e->failure = &failure_;
  zip_error_init(&e->err);
  zip_source_t* src = zip_source_function(za_, &LazyEntry::Callback, e);
  // No source exists to send FREE, so the entry is deleted by hand; added then gets the null src
  // and records the error.
  if (src == nullptr) {
    zip_error_fini(&e->err);
    delete e;
  }
  added(name, src, false);
}

void Archive::SetTime(std::chrono::system_clock::time_point t) {
  mtime_ = std::chrono::system_clock::to_time_t(t);
}

Status Archive::Close() {
  if (!ok()) return Fail(*error_);
  // Times are set here, so SetTime may come before or after the additions. The archive began
  // empty, so the indexes run from 0 to count_ - 1.
  for (zip_uint64_t i = 0; i < count_; ++i) zip_file_set_mtime(za_, i, mtime_, 0);
  if (zip_close(za_) != 0) {
    std::string why = zip_error_strerror(zip_get_error(za_));
    if (failure_) return Fail(Errorf("epub: %w", *failure_));
    return Fail(Error(Format("epub: write archive: %s", why)));
  }
  // zip_close has freed the handle. When it fails it has not, and the destructor discards it.
  za_ = nullptr;
  return {};
}

void Archive::added(const std::string& name, zip_source_t* src, bool store) {
  // libzip owns src once zip_file_add succeeds; on failure it is freed below, which for a lazy
  // entry also deletes the entry. With flags 0 a name already in the archive is an error.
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

}  // namespace quillery::exports::epub_internal
