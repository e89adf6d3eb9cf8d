// URL parsing and resolution. The input is a base address and a reference
// separated by a line feed (without one, the reference is resolved against
// the site's address). What must hold for any input: a parsed URL written
// out parses again to the same text; a resolved reference written out
// parses again; a resolved path with a path of its own has no "." or ".."
// segment; resolving an absolute reference does not depend on the base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRoundTrip(const quillery::URL& u) {
  std::string text = u.String();
  auto again = quillery::ParseURL(text);
  check(again.has_value());
  check(again->String() == text);
  (void)again->Path();
  (void)again->Host();
}

bool hasDotSegment(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view base_text = "https://novelfire.net";
  std::string_view ref_text = in;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    base_text = in.substr(0, nl);
    ref_text = in.substr(nl + 1);
  }
  (void)quillery::Unescape(ref_text);
  (void)quillery::Unescape(ref_text, /*plus_is_space=*/true);
  auto base = quillery::ParseURL(base_text);
  auto ref = quillery::ParseURL(ref_text);
  if (ref) checkRoundTrip(*ref);
  if (!base) return 0;
  checkRoundTrip(*base);
  if (!ref) return 0;
  quillery::URL t = quillery::ResolveReference(*base, *ref);
  checkRoundTrip(t);
  if (!ref->raw_path.empty()) check(!hasDotSegment(t.raw_path));
  if (!ref->scheme.empty()) {
    quillery::URL other;
    check(quillery::ResolveReference(other, *ref).String() == t.String());
  }
  return 0;
}
