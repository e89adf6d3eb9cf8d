// URL references: parsing, percent-decoding, the parts of an authority and
// resolution of a reference against a base (RFC 3986, section 5).
//
// Parse accepts absolute URLs and relative references. It fails on control
// characters, malformed percent escapes, a scheme-less reference whose first
// path segment holds a colon, and hosts with characters no host may have.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillery {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  std::string authority;  // userinfo@host:port as written
  std::string raw_path;   // as written (escapes kept)
  bool has_query = false;
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;  // as written

  // The decoded path.
  std::string Path() const;
  // The host without userinfo and port, lower case.
  std::string Host() const;
  std::string String() const;
};

Result<URL> ParseURL(std::string_view text);

// The reference resolved against the base.
URL ResolveReference(const URL& base, const URL& ref);

// The parts of an authority, [userinfo@]host[:port].
struct Authority {
  std::string userinfo;  // as written, without the "@"; empty when there is none
  std::string host;      // as written, without the brackets of an IPv6 address
  std::string port;      // as written, after the ":"; empty when there is none
};
// Fails with "bad IPv6 host in URL" when a host's "[" is not closed, and
// with "bad host in URL" when anything but ":port" follows its "]".
Result<Authority> SplitAuthority(std::string_view authority);

// %XX decoding; nullopt when an escape is malformed. With plus_is_space, '+'
// reads as a blank (query strings and forms).
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space = false);

// %XX encoding with upper-case hex digits of every byte that is neither an
// ASCII letter or digit nor one of the bytes in also_plain.
std::string PercentEncode(std::string_view s, std::string_view also_plain);

// A path segment with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string EscapePathSegment(std::string_view s);

}  // namespace quillery
