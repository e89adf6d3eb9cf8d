#include "writer/library_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/scope_exit.h"
#include "writer/files.h"
#include "writer/layout.h"
#include "writer/library_cache_check.h"
#include "writer/library_cache_index.h"
#include "writer/library_cache_load.h"
#include "writer/library_watch.h"

namespace quillery::writer {

namespace {

// What a listing shows of a book's tree.
BookListing factsOfTree(const cache_internal::Tree& t) {
  BookListing l;
  l.Downloaded = t.count;
  l.Numbers = t.numbers;
  if (t.newest_ns != 0) {
    l.Updated = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(t.newest_ns)));
  }
  l.Cover = t.cover;
  return l;
}

// The listing of a book: its metadata, the facts of the tree of the slug
// the metadata names, and for a book without chapter files the time of its
// metadata file.
BookListing listingOf(std::shared_ptr<const scraper::BookMeta> meta, BookListing facts,
                      const cache_internal::Meta* m) {
  facts.Meta = std::move(meta);
  if (facts.Updated == std::chrono::system_clock::time_point{} && m != nullptr && m->stat_ok) {
    facts.Updated = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(m->stamp.mtime_ns)));
  }
  return facts;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

using cache_internal::Call;
using cache_internal::DirKind;
using cache_internal::Meta;
using cache_internal::Stamp;
using cache_internal::Tree;
using cache_internal::Watcher;

LibraryCache::LibraryCache(std::shared_ptr<const Writer> writer)
    : LibraryCache(std::move(writer), Options{}) {}

LibraryCache::LibraryCache(std::shared_ptr<const Writer> writer, Options options)
    : writer_(std::move(writer)),
      options_(std::move(options)),
      watcher_(options_.watch
                   ? std::make_unique<Watcher>(Watcher::Options{options_.watch_limit_for_testing})
                   : nullptr) {}

LibraryCache::~LibraryCache() = default;

Call LibraryCache::begin() const {
  Call c;
  c.blind = options_.status_blind_for_testing;
  if (watcher_ && watcher_->active()) {
    c.watcher = watcher_.get();
    // What was reported before the call is applied before anything is
    // checked.
    watcher_->Sync(c.blind ? nullptr : &writer_->root());
    if (!c.blind) ++c.stats;  // the root's path
    c.global = watcher_->Global();
  }
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  c.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  c.window_ns = options_.racy_window.count();
  // After the events: a state read after this moment reflects every event
  // applied before c.global was read.
  c.start = steadyNanos();
  return c;
}

void LibraryCache::end(const Call& c) {
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (c.stats) stat_calls_.fetch_add(c.stats, std::memory_order_relaxed);
  if (c.dirs) dirs_listed_.fetch_add(c.dirs, std::memory_order_relaxed);
  if (c.headings) headings_read_.fetch_add(c.headings, std::memory_order_relaxed);
  if (c.metas) metadata_read_.fetch_add(c.metas, std::memory_order_relaxed);
}

std::shared_ptr<LibraryCache::Book> LibraryCache::findBook(const std::string& slug) {
  std::lock_guard lk(books_mu_);
  auto it = books_.find(slug);
  return it == books_.end() ? nullptr : it->second;
}

std::shared_ptr<LibraryCache::Book> LibraryCache::keepBook(const std::string& slug,
                                                           std::shared_ptr<Book> fresh) {
  std::lock_guard lk(books_mu_);
  auto [it, inserted] = books_.try_emplace(slug, std::move(fresh));
  return it->second;
}

void LibraryCache::dropBook(const std::string& slug) {
  std::shared_ptr<Book> gone;  // freed outside the lock
  std::lock_guard lk(books_mu_);
  auto it = books_.find(slug);
  if (it == books_.end()) return;
  gone = std::move(it->second);
  books_.erase(it);
}

std::shared_ptr<const Tree> LibraryCache::refresh(Call& c, Book& b, int parent, const char* path,
                                                  const std::string& slug, bool rows, bool meta) {
  std::lock_guard lk(b.update);
  // A refresh that began after this call is as new as this call needs.
  if (meta) {
    std::string metapath = std::string(path) + "/" + kMetadataFile;
    auto m = b.LoadMeta();
    if (!m ||
        (m->read_at < c.start && !cache_internal::MetaHolds(c, parent, metapath.c_str(), *m))) {
      m = cache_internal::ReadMeta(c, b.signal, parent, path, slug, m.get());
      b.Publish(m);
    }
    // The chapters of a directory without metadata are not listed.
    if (!m->meta) return b.LoadTree();
  }
  auto t = b.LoadTree();
  if (t && ((t->read_at >= c.start && (!rows || t->chapters)) ||
            cache_internal::TreeHolds(c, parent, path, *t, rows))) {
    return t;
  }
  std::shared_ptr<Tree> nt =
      cache_internal::ReadTree(c, b.signal, parent, path, slug, t.get(), rows);
  if (nt == nullptr) {
    // No book directory: an empty tree that never holds.
    nt = std::make_shared<Tree>();
    nt->read_at = c.start;
    nt->chapters = cache_internal::EmptyList();
    nt->signal = b.signal;
  }
  std::shared_ptr<const Tree> out = std::move(nt);
  b.Publish(out);
  return out;
}

ChapterList LibraryCache::ListChapters(const std::string& slug) {
  Call c = begin();
  ChapterList out = cache_internal::EmptyList();
  if (!SlugRefused(slug)) {
    std::string path = writer_->root() + "/" + slug;
    std::shared_ptr<Book> b = findBook(slug);
    std::shared_ptr<const Tree> t = b ? b->LoadTree() : nullptr;
    if (t && cache_internal::TreeHolds(c, AT_FDCWD, path.c_str(), *t, true)) {
      out = t->chapters;
    } else {
      if (!b) b = std::make_shared<Book>(&chapter_bytes_);
      t = refresh(c, *b, AT_FDCWD, path.c_str(), slug, true, false);
      if (!t->exists) {
        dropBook(slug);  // absent: not kept
      } else {
        b = keepBook(slug, b);
        if (t->chapters) out = t->chapters;
      }
    }
    b->last_used.store(c.start, std::memory_order_relaxed);
    if (chapter_bytes_.load(std::memory_order_relaxed) > options_.chapter_bytes) evict(b.get());
  }
  end(c);
  return out;
}

BookListing LibraryCache::factsOf(Call& c, const std::string& slug, bool* watched) {
  *watched = true;  // a refused slug has nothing, whatever happens
  if (SlugRefused(slug)) return {};
  std::string path = writer_->root() + "/" + slug;
  std::shared_ptr<Book> b = findBook(slug);
  std::shared_ptr<const Tree> t = b ? b->LoadTree() : nullptr;
  if (t && cache_internal::TreeHolds(c, AT_FDCWD, path.c_str(), *t, false)) {
    *watched = t->watched;
    return factsOfTree(*t);
  }
  if (!b) b = std::make_shared<Book>(&chapter_bytes_);
  t = refresh(c, *b, AT_FDCWD, path.c_str(), slug, false, false);
  if (!t->exists) {
    dropBook(slug);
  } else {
    keepBook(slug, b);
  }
  *watched = t->exists && t->watched;
  return factsOfTree(*t);
}

int64_t LibraryCache::CountChapters(const std::string& slug) {
  Call c = begin();
  bool watched;
  int64_t count = factsOf(c, slug, &watched).Downloaded;
  end(c);
  return count;
}

BookListing LibraryCache::Facts(const std::string& slug) {
  Call c = begin();
  bool watched;
  BookListing facts = factsOf(c, slug, &watched);
  end(c);
  return facts;
}

Result<BookList> LibraryCache::ListBooks() {
  Call c = begin();
  auto ender = ScopeExit([this, &c] { end(c); });

  auto load_root = [&] {
    std::lock_guard lk(root_mu_);
    return root_;
  };
  std::shared_ptr<const Root> r = load_root();
  // Nothing reported since a listing was built from watched entries alone.
  if (r && r->watched && c.watcher != nullptr && r->global_base == c.global) return r->list;

  const std::string& root = writer_->root();
  int rfd = c.OpenDir(AT_FDCWD, root.c_str());
  if (rfd < 0) {
    int err = errno;
    if (err != ENOENT) return Fail(Errorf("writer: list books: %w", OSError("open", root, err)));
    {
      std::lock_guard lk(books_mu_);
      books_.clear();
    }
    std::lock_guard lk(root_mu_);
    root_.reset();
    return std::make_shared<const std::vector<BookListing>>();
  }
  auto closer = ScopeExit([rfd] { close(rfd); });
  struct stat st;
  if (!c.Fstat(rfd, &st))
    return Fail(Errorf("writer: list books: %w", OSError("stat", root, errno)));

  bool slugs_hold =
      r && !r->dir.racy &&
      (r->dir.watch ? r->dir.watch->Holds(r->dir.base) : c.blind || r->dir.stamp == Stamp::Of(st));
  // Per book of r: whether its metadata and tree held in this call.
  std::vector<char> held;
  if (slugs_hold) {
    held.resize(r->slugs.size());
    bool all = true;
    bool watched = r->dir.Watched();
    std::string metapath;
    for (size_t i = 0; i < r->slugs.size(); ++i) {
      const Book& b = *r->books[i];
      auto m = b.LoadMeta();
      auto t = b.LoadTree();
      metapath.assign(r->slugs[i]).append("/").append(kMetadataFile);
      // The chapters of a directory without metadata are not listed.
      held[i] =
          m && cache_internal::MetaHolds(c, rfd, metapath.c_str(), *m) &&
          (!m->meta || (t && cache_internal::TreeHolds(c, rfd, r->slugs[i].c_str(), *t, false)));
      // The listing may predate what another call read of the book since.
      const BookListing& was = r->basis[i];
      all = all && held[i] && was.Meta == m->meta;
      if (all) watched = watched && m->Watched();
      if (all && was.Meta) {
        // A book whose metadata names another slug shows that slug's chapters.
        bool w = t->watched;
        BookListing facts =
            was.Meta->Slug == r->slugs[i] ? factsOfTree(*t) : factsOf(c, was.Meta->Slug, &w);
        all = was == listingOf(was.Meta, std::move(facts), m.get());
        watched = watched && w;
      }
    }
    if (all) {
      if (watched && c.watcher != nullptr && !(r->watched && r->global_base == c.global)) {
        // Checked after c.global was read: the same listing, now known to
        // hold until the next event.
        auto again = std::make_shared<Root>(*r);
        again->watched = true;
        again->global_base = c.global;
        again->read_at = c.start;
        std::lock_guard lk(root_mu_);
        if (root_ == r) root_ = std::move(again);
      }
      return r->list;
    }
  }

  // Calls that get here work side by side, each on the books that did not
  // hold (a book is refreshed by one call at a time), so that a book being
  // scraped does not hold up the home page. A listing published after this
  // call began serves it as well.
  if (std::shared_ptr<const Root> now = load_root(); now && now->read_at >= c.start) {
    return now->list;
  }
  auto nr = std::make_shared<Root>();
  nr->read_at = c.start;
  nr->global_base = c.global;
  if (slugs_hold) {
    nr->dir = r->dir;
    nr->slugs = r->slugs;
    nr->books = r->books;
  } else {
    // Watched before it is listed.
    cache_internal::ReadDirState(c, &nr->dir, rfd, st, AT_FDCWD, root.c_str(), 0, DirKind::kRoot,
                                 "", nullptr);
    if (!cache_internal::Subdirs(
            c, rfd, ".", [](std::string_view n) { return !SlugRefused(n); }, &nr->slugs)) {
      return Fail(Errorf("writer: list books: %w", OSError("open", root, errno)));
    }
    held.clear();
    nr->books.reserve(nr->slugs.size());
    std::unordered_map<std::string, std::shared_ptr<Book>> kept;
    {
      std::lock_guard lk(books_mu_);
      for (const std::string& s : nr->slugs) {
        auto [it, inserted] = books_.try_emplace(s);
        if (inserted) it->second = std::make_shared<Book>(&chapter_bytes_);
        nr->books.push_back(it->second);
        kept.emplace(s, it->second);
      }
      // Books gone from the root are dropped (outside the lock).
      kept.swap(books_);
    }
  }
  for (size_t i = 0; i < nr->slugs.size(); ++i) {
    if (i < held.size() && held[i]) continue;
    refresh(c, *nr->books[i], rfd, nr->slugs[i].c_str(), nr->slugs[i], false, true);
  }
  nr->basis.reserve(nr->slugs.size());
  bool watched = nr->dir.Watched();
  for (size_t i = 0; i < nr->slugs.size(); ++i) {
    auto m = nr->books[i]->LoadMeta();
    auto t = nr->books[i]->LoadTree();
    std::shared_ptr<const scraper::BookMeta> meta = m ? m->meta : nullptr;
    // The home page shows the chapters of the slug the metadata names.
    bool w = t && t->exists && t->watched;
    BookListing facts = !meta                        ? BookListing{}
                        : meta->Slug == nr->slugs[i] ? (t ? factsOfTree(*t) : BookListing{})
                                                     : factsOf(c, meta->Slug, &w);
    watched = watched && m && m->Watched() && (!meta || w);
    nr->basis.push_back(meta ? listingOf(std::move(meta), std::move(facts), m.get()) : BookListing{});
  }
  nr->watched = watched;
  if (r && r->slugs == nr->slugs && r->basis == nr->basis) {
    nr->list = r->list;
  } else {
    auto list = std::make_shared<std::vector<BookListing>>();
    for (const BookListing& b : nr->basis) {
      if (b.Meta) list->push_back(b);
    }
    std::stable_sort(list->begin(), list->end(), [](const BookListing& a, const BookListing& b) {
      return a.Meta->Title < b.Meta->Title;
    });
    nr->list = std::move(list);
  }
  BookList out = nr->list;
  {
    std::lock_guard lk(root_mu_);
    root_ = std::move(nr);
  }
  if (chapter_bytes_.load(std::memory_order_relaxed) > options_.chapter_bytes) evict(nullptr);
  return out;
}

void LibraryCache::evict(const Book* keep) {
  std::unique_lock lk(evict_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;  // another thread is at it
  std::vector<std::shared_ptr<Book>> books;
  {
    std::lock_guard bl(books_mu_);
    for (const auto& [slug, b] : books_) {
      if (b.get() != keep) books.push_back(b);
    }
  }
  std::sort(books.begin(), books.end(), [](const auto& a, const auto& b) {
    return a->last_used.load(std::memory_order_relaxed) <
           b->last_used.load(std::memory_order_relaxed);
  });
  for (const auto& b : books) {
    if (chapter_bytes_.load() <= options_.chapter_bytes) break;
    std::lock_guard ul(b->update);
    auto t = b->LoadTree();
    if (!t || t->bytes == 0) continue;
    // The structure and the counts stay; the rows go.
    auto bare = std::make_shared<Tree>(*t);
    bare->chapters = nullptr;
    bare->bytes = 0;
    for (auto& v : bare->vols) {
      for (auto& blk : v.blocks) blk.rows = nullptr;
    }
    b->Publish(std::shared_ptr<const Tree>(std::move(bare)));
  }
}

LibraryCache::Stats LibraryCache::stats() const {
  Stats s;
  s.calls = calls_.load();
  s.stat_calls = stat_calls_.load();
  s.dirs_listed = dirs_listed_.load();
  s.headings_read = headings_read_.load();
  s.metadata_read = metadata_read_.load();
  {
    std::lock_guard lk(books_mu_);
    s.books = books_.size();
  }
  s.chapter_bytes = chapter_bytes_.load();
  if (watcher_) {
    Watcher::Counters w = watcher_->counters();
    s.watches = w.watches;
    s.watch_reads = w.reads;
    s.watch_adds = w.adds;
    s.watch_failures = w.add_failures;
    s.events = w.events;
    s.overflows = w.overflows;
  }
  return s;
}

}  // namespace quillery::writer
