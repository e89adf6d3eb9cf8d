// One range of a "Range: bytes=..." request header, as media players send
// when they seek.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillery::http {

struct ByteRange {
  // "a-b": first a, last b; "a-": first a, no last; "-n": the last n bytes.
  std::optional<int64_t> first;
  std::optional<int64_t> last;
  int64_t suffix = 0;

  struct Span {
    int64_t first = 0;
    int64_t last = 0;  // inclusive
  };
  // The bytes it names of a file of total bytes, the last clipped to the
  // end; nullopt when it names none (a first at or past the end, an empty
  // suffix or an empty file).
  std::optional<Span> Resolve(int64_t total) const;
};

// One well-formed range of bytes; nullopt for anything else, several ranges
// included, which is then answered as a request for the whole file.
std::optional<ByteRange> ParseByteRange(std::string_view header);

}  // namespace quillery::http
