/*
 * Supports a reading-progress sync with two independent parts. Free functions compute MD5 names
 * for documents and convert between spine positions and XPointers, keeping no state. SyncUsers
 * loads its accounts from a JSON file once, at construction, and afterwards answers from memory,
 * rewriting the whole file when a user is added. Salts and key hashes are raw bytes in memory and
 * hex on disk. A login runs the slow key derivation until it succeeds once, after which a cheaper
 * salted digest held in memory is enough.
 */
#include "server/kosync.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "writer/files.h"

namespace quillery::server {

namespace {

std::string hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
  // index. 0xAF becomes "af".
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts either letter case. Odd length or a non-hex character gives nullopt, while empty input
// gives an empty string, so callers must check lengths themselves.
std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Hashes a followed directly by b as one stream; an empty b adds nothing.
std::string digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2(std::string_view key, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Only a length mismatch returns early; for equal lengths the time taken does not depend on where
// the bytes differ.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return hex(digest(EVP_md5(), data)); }

Result<std::string> PartialMD5(int fd) {
  constexpr size_t kPiece = 1024;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char buf[kPiece];
  for (int i = -1; i <= 10; ++i) {
    // The cast comes before the shift so that it is done in off_t. A 5,000-byte file contributes
    // 1,024 bytes at 0, 1,024 at 1,024 and 904 at 4,096; the read at 16,384 then finds nothing and
    // ends the loop.
    off_t offset = i < 0 ? 0 : static_cast<off_t>(kPiece) << (2 * i);
    size_t got = 0;
    // pread may return less than asked, so the piece is filled until it is complete or the file
    // ends; otherwise the digest would depend on how the reads were split.
    while (got < kPiece) {
      ssize_t n = pread(fd, buf + got, kPiece - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because freeing the context may change errno.
        int err = errno;
        EVP_MD_CTX_free(ctx);
        return Fail(Errorf("read for partial MD5: %s", std::strerror(err)));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) break;  // the offset is at or past the end
    EVP_DigestUpdate(ctx, buf, got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return hex(std::string_view(reinterpret_cast<char*>(out), len));
}

std::optional<int64_t> DocFragmentIndex(std::string_view xp) {
  constexpr std::string_view kStart = "/body/DocFragment[";
  if (!xp.starts_with(kStart)) return std::nullopt;
  xp.remove_prefix(kStart.size());
  int64_t k = 0;
  size_t i = 0;
  for (; i < xp.size() && xp[i] >= '0' && xp[i] <= '9'; ++i) {
    // Checked before each digit is added, so k stays near 1e9 at most and cannot overflow however
    // long the digit run is.
    if (k > 100000000) return std::nullopt;
    k = k * 10 + (xp[i] - '0');
  }
  // Rejects "[]", "[0]" and a missing bracket. What follows the bracket is ignored, so
  // "/body/DocFragment[20]/body/p[22]" yields 20.
  if (i == 0 || i >= xp.size() || xp[i] != ']' || k < 1) return std::nullopt;
  return k;
}

std::string ChapterStartXPointer(int64_t k) {
  // A chapter's document is a section opening with its heading.
  return Format("/body/DocFragment[%d]/body/section/h1/text().0", k);
}

SyncUsers::SyncUsers(std::string root, std::shared_ptr<Logger> log)
    : root_(std::move(root)), log_(std::move(log)) {
  std::string path = writer::JoinPath(root_, kUsersFile);
  auto data = writer::ReadFile(path);
  if (!data) {
    // A missing file is the normal state before the first user is created, so it gets no warning.
    if (!data.error().IsNotFound()) {
      log_->Warn("cannot read the sync users; there are none",
                 {{"path", path}, {"err", data.error().message()}});
    }
    return;
  }
  auto j = ParseJSON(*data);
  bool ok = j && j->is_object() && j->contains("users") && (*j)["users"].is_object();
  if (ok) {
    for (const auto& [name, v] : (*j)["users"].items()) {
      if (!v.is_object()) continue;
      auto salt = v.contains("salt") && v["salt"].is_string() ? unhex(v["salt"].get<std::string>())
                                                                : std::nullopt;
      auto hash = v.contains("key") && v["key"].is_string() ? unhex(v["key"].get<std::string>())
                                                              : std::nullopt;
      int iterations = v.contains("iterations") && v["iterations"].is_number_integer()
                           ? v["iterations"].get<int>()
                           : 0;
      // One bad record is skipped without dropping the others. The hash must be 32 bytes because
      // that is what pbkdf2 returns, and sameBytes could never match another length.
      if (!salt || !hash || hash->size() != 32 || iterations < 1) continue;
      users_[name] = User{*salt, *hash, iterations};
    }
    return;
  }
  std::string aside = path + ".damaged";
  std::rename(path.c_str(), aside.c_str());
  log_->Warn("sync users file is damaged; it counts as empty and was moved aside",
             {{"path", path}, {"moved_to", aside}});
}

bool SyncUsers::Empty() const {
  std::lock_guard<std::mutex> l(mu_);
  return users_.empty();
}

// Takes no lock itself: Create already holds mu_, and locking a std::mutex twice from one thread
// is undefined.
Status SyncUsers::save() const {
  Json users = Json::object();
  for (const auto& [name, u] : users_) {
    users[name] = Json{{"salt", hex(u.salt)}, {"key", hex(u.hash)}, {"iterations", u.iterations}};
  }
  Json j{{"users", std::move(users)}};
  // Only the server's user reads it.
  return writer::WriteFileAtomic(writer::JoinPath(root_, kUsersFile), EncodeJSONIndent(j) + "\n",
                                 0600);
}

Result<SyncUsers::Created> SyncUsers::Create(const std::string& username,
                                             const std::string& key) {
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    return Fail("sync users: no random bytes for a salt");
  }
  // Hashed before the lock; it is slow on purpose.
  User u{salt, pbkdf2(key, salt, kIterations), kIterations};
  std::lock_guard<std::mutex> l(mu_);
  // Checking, inserting and saving happen under one lock, so two simultaneous requests for the
  // same name cannot both succeed.
  if (users_.contains(username)) return Created::kTaken;
  users_[username] = u;
  if (auto st = save(); !st) {
    // Undoes the insert so that memory does not hold a user the file lacks. The name was free a
    // moment ago, so no earlier record is lost.
    users_.erase(username);
    return Fail(Errorf("sync users: %w", st.error()));
  }
  return Created::kCreated;
}

bool SyncUsers::Authorized(const std::string& username, const std::string& key) const {
  User u;
  std::string seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) {
      // The same work as for a user who exists, so that timing does not tell
      // which names are taken.
      pbkdf2(key, "no such user salt", kIterations);
      return false;
    }
    // Copied out so that the hashing below runs without the lock and does not hold up other
    // callers.
    u = it->second;
    if (auto v = verified_.find(username); v != verified_.end()) seen = v->second;
  }
  // Covers salt and key together, so it matches only the key that passed before for this user.
  std::string quick = digest(EVP_sha256(), u.salt, key);
  if (!seen.empty() && sameBytes(seen, quick)) return true;
  // Uses the iteration count stored with the user, so records made with a different count still
  // verify.
  if (!sameBytes(pbkdf2(key, u.salt, u.iterations), u.hash)) return false;
  std::lock_guard<std::mutex> l(mu_);
  // Reached only after the full check passes; a wrong key is never remembered and pays the full
  // cost each time.
  verified_[username] = quick;
  return true;
}

}  // namespace quillery::server
