// What KOReader's progress sync needs beyond the reading places: the digests
// it names documents by, its XPointers into an EPUB's spine, and the sync
// users.
//
// A document is named by its partial MD5: the MD5 of the 1,024-byte pieces
// (shorter at the end of the file) at offsets 0, 1 Ki, 4 Ki, 16 Ki, … 1 Gi
// (1024 << 2i for i = 0 … 10, and 0 first), stopping at the first offset at
// or past the end; or by the MD5 of its file name.
//
// Users are kept in "kosync_users.json" in the library root, written like
// every library file: the key KOReader sends (already an MD5 of the password)
// is stored only as a salted PBKDF2-HMAC-SHA256 of it. A damaged file is moved
// aside to "kosync_users.json.damaged" and reads as no users, with a warning.
//
// Pure functions are thread-safe; SyncUsers is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace quillery::server {

// The lower-case hex MD5 of data.
std::string Md5Hex(std::string_view data);

// The partial MD5 of the file open at fd (read with pread; the offset is
// left alone).
Result<std::string> PartialMD5(int fd);

// The spine position k (from 1) an XPointer such as
// "/body/DocFragment[20]/body/p[22]/text().0" points into; nullopt when it is
// not of that form.
std::optional<int64_t> DocFragmentIndex(std::string_view xpointer);

// Spine items before the first chapter: the cover page and the title page.
inline constexpr int64_t kFrontMatterItems = 2;

// The XPointer of the start of the chapter at spine position k.
std::string ChapterStartXPointer(int64_t k);

class SyncUsers {
 public:
  static constexpr char kUsersFile[] = "kosync_users.json";
  static constexpr int kIterations = 100000;

  SyncUsers(std::string root, std::shared_ptr<Logger> log);

  bool Empty() const;
  enum class Created { kCreated, kTaken };
  // Adds a user with key; fails when the file cannot be written.
  Result<Created> Create(const std::string& username, const std::string& key);
  // Whether the user exists and key is theirs; compared in constant time.
  bool Authorized(const std::string& username, const std::string& key) const;

 private:
  struct User {
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
    int iterations = kIterations;
  };
  Status save() const;  // with mu_ held

  const std::string root_;
  const std::shared_ptr<Logger> log_;
  mutable std::mutex mu_;
  std::map<std::string, User> users_;
  // Digests of keys already checked once, so that a sync does not pay for
  // PBKDF2 on every page turn. Only in memory.
  mutable std::map<std::string, std::string> verified_;
};

}  // namespace quillery::server
