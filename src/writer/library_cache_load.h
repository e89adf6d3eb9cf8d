// How the LibraryCache reads from the disk what no longer holds (internal to
// it): the state of a directory, watched before its entries are read when it
// can be; the tree of a book's chapter directories, reusing what still holds
// of the one before and reading the headings of the blocks that changed (with
// a few threads when they are many); and a book's metadata file. What is
// read is counted in the Call.
//
// Thread-safety: these run on the thread of one cache operation (the helper
// threads of a heading read are joined before readTree returns). readTree
// and readMeta are called under the book's update lock.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "writer/library_cache_check.h"
#include "writer/library_cache_index.h"
#include "writer/library_watch.h"

namespace quillery::writer::cache_internal {

// The state of the directory open as fd (opened as name in parent), with
// status st, watched when it can be; its entries are read next.
void ReadDirState(Call& c, DirState* d, int fd, const struct stat& st, int parent, const char* name,
                  int stat_flags, DirKind kind, const std::string& rel,
                  const std::shared_ptr<BookSignal>& signal);

// The names of the entries of a directory that are directories and pass
// keep; false (errno set) when it cannot be read.
bool Subdirs(Call& c, int dir, const char* name, bool (*keep)(std::string_view),
             std::vector<std::string>* out);

// The book's tree as it is now, reusing what still holds of old: the names
// in a directory that holds, and the count and rows of a block that holds.
// rows: every block's headings are wanted; otherwise only those of blocks
// that had them. slug names the book (its watches' paths); nullptr when the
// book directory cannot be opened.
std::shared_ptr<Tree> ReadTree(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
                               const char* path, const std::string& slug, const Tree* old,
                               bool rows);

// The book's metadata file, read after its book directory (bookpath in
// parent, slug below the root) is watched when it can be.
std::shared_ptr<const Meta> ReadMeta(Call& c, const std::shared_ptr<BookSignal>& signal, int parent,
                                     const char* bookpath, const std::string& slug,
                                     const Meta* old);

}  // namespace quillery::writer::cache_internal
