/*
 * Makes library text and times fit for XML by copying them into new strings, byte by byte for
 * ASCII and rune by rune beyond it.
 */
#include "export/xml.h"

#include <ctime>

#include "base/text.h"

namespace quillery::exports {

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xEF\xBF\xBD";
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // DecodeRune reports bad bytes as a negative rune; the loop relies on len being at least 1
    // even then, or i would never advance.
    size_t len = 0;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0 || r == 0xFFFE || r == 0xFFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string XmlTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent callers share nothing; fractions of a second are
  // already gone, and the 20 characters fit buf.
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace quillery::exports
