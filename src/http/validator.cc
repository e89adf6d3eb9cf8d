#include "http/validator.h"

#include <cstring>

#include "base/text.h"

namespace quillery::http {
namespace {

// The opaque part of a tag, without W/ and quotes; "" when malformed.
std::string_view opaquePart(std::string_view tag) {
  tag = TrimSpace(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  return tag.substr(1, tag.size() - 2);
}

// If-None-Match: "*" or a comma-separated list of tags, compared weakly
// (a quoted tag holds no comma, so splitting on commas is exact).
bool noneMatchHits(std::string_view header, std::string_view etag) {
  std::string_view mine = opaquePart(etag);
  if (mine.empty()) return false;
  if (TrimSpace(header) == "*") return true;
  while (true) {
    size_t comma = header.find(',');
    if (opaquePart(header.substr(0, comma)) == mine) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

int monthIndex(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

}  // namespace

std::string EntityTag(std::string_view opaque, bool weak) {
  std::string out = weak ? "W/\"" : "\"";
  for (char c : opaque) {
    unsigned char u = static_cast<unsigned char>(c);
    // etagc is %x21 / %x23-7E / obs-text; anything else becomes '_'.
    out.push_back(u == 0x21 || (u >= 0x23 && u <= 0x7E) || u >= 0x80 ? c : '_');
  }
  out.push_back('"');
  return out;
}

bool ClientHasCurrent(const Request& r, const Validator& v) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (r.header.Has("If-None-Match")) {
    // When both are sent, If-None-Match decides alone.
    return !v.etag.empty() && noneMatchHits(r.header.Get("If-None-Match"), v.etag);
  }
  if (v.last_modified && r.header.Has("If-Modified-Since")) {
    auto since = ParseHTTPDate(r.header.Get("If-Modified-Since"));
    return since && *v.last_modified <= *since;
  }
  return false;
}

bool NotModified(ResponseWriter& w, const Request& r, const Validator& v) {
  Header& h = w.header();
  if (!v.etag.empty()) h.Set("ETag", v.etag);
  if (v.last_modified) h.Set("Last-Modified", FormatHTTPDate(*v.last_modified));
  if (!ClientHasCurrent(r, v)) return false;
  h.Del("Content-Length");
  h.Del("Content-Type");
  w.WriteHeader(304);
  return true;
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  s = TrimSpace(s);
  std::string text(s);
  std::tm tm{};
  char month[4] = {};
  char zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  int used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(text.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d %3s%n", &day, month, &year, &hh,
                  &mm, &ss, zone, &used) == 7 &&
      static_cast<size_t>(used) == text.size()) {
  } else if (std::sscanf(text.c_str(), "%*[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", &day, month,
                         &year, &hh, &mm, &ss, zone, &used) == 7 &&
             static_cast<size_t>(used) == text.size()) {
    // RFC 850: two-digit years; the ones that look more than 50 years ahead
    // are in the past century.
    year += year < 70 ? 2000 : 1900;
  } else if (std::sscanf(text.c_str(), "%*3s %3s %2d %2d:%2d:%2d %4d%n", month, &day, &hh, &mm,
                         &ss, &year, &used) == 6 &&
             static_cast<size_t>(used) == text.size()) {
    std::strcpy(zone, "GMT");  // asctime's form carries no zone
  } else {
    return std::nullopt;
  }
  int mon = monthIndex(month);
  if (mon < 0 || std::strcmp(zone, "GMT") != 0 || day < 1 || day > 31 || hh > 23 || mm > 59 ||
      ss > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return timegm(&tm);
}

}  // namespace quillery::http
