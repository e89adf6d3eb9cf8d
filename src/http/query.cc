/*
 * Splits a query string into decoded name/value pairs and finds them by scanning in order, so
 * repeated names keep all their values.
 */
#include "http/query.h"

#include "base/url.h"

namespace quillery::http {

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return "";
}

// Tells a name with an empty value from an absent one, which Get cannot.
bool Values::Has(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return true;
  }
  return false;
}

std::vector<std::string> Values::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Decoding comes after the split, so %26 and %3D stay inside a value. "a=x=y&b" gives a with
    // "x=y" and b with an empty value.
    auto key = Unescape(pair.substr(0, eq), /*plus_is_space=*/true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          /*plus_is_space=*/true);
    if (!key || !value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace quillery::http
