/*
 * Reads a Range header in two steps: ParseByteRange checks the syntax without knowing the file,
 * then Resolve fits the result to its size.
 */
#include "http/byte_range.h"

#include "base/text.h"

namespace quillery::http {
namespace {

// Digits alone pass, so "bytes=--5" fails here: its suffix is read as "-5".
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return ParseDecimalInt(s);
}

}  // namespace

std::optional<ByteRange::Span> ByteRange::Resolve(int64_t total) const {
  if (total <= 0) return std::nullopt;
  if (!first) {
    if (suffix <= 0) return std::nullopt;
    // Of 1000 bytes, suffix 200 gives 800 to 999, and suffix 1500 the whole file, 0 to 999.
    return Span{suffix >= total ? 0 : total - suffix, total - 1};
  }
  if (*first >= total) return std::nullopt;
  int64_t end = last && *last < total ? *last : total - 1;
  return Span{*first, end};
}

std::optional<ByteRange> ParseByteRange(std::string_view header) {
  std::string_view h = TrimSpace(header);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h = TrimSpace(h.substr(6));
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = TrimSpace(h.substr(0, dash));
  std::string_view b = TrimSpace(h.substr(dash + 1));
  ByteRange r;
  // "bytes=-" also lands here and is refused, since digits takes no empty text.
  if (a.empty()) {
    auto n = digits(b);
    if (!n) return std::nullopt;
    r.suffix = *n;
    return r;
  }
  r.first = digits(a);
  if (!r.first) return std::nullopt;
  if (!b.empty()) {
    r.last = digits(b);
    if (!r.last || *r.last < *r.first) return std::nullopt;
  }
  return r;
}

}  // namespace quillery::http
