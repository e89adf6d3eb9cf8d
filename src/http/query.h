// Query strings and form bodies.
//
// Values is an ordered list of name/value pairs, as a query string or a form
// body holds them; one name may occur several times. All functions are pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillery::http {

class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of the name, or "" when it is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
  void Add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
  }

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=2&a=3" (also a URL-encoded form body). Pairs that do not
// decode, and pairs with ';' in them, are skipped.
Values ParseQuery(std::string_view raw);

}  // namespace quillery::http
