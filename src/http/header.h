// HTTP header fields of a request or a reply.
//
// Names compare without regard to letter case and are stored in canonical
// form ("content-type" becomes "Content-Type"); fields keep the order they
// were added in, and one name may hold several values. A Header is a plain
// value; it is not safe for concurrent mutation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillery::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or "" when it is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. Names holding a blank or other
// characters outside a header token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quillery::http
