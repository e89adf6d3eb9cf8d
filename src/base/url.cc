/*
 * Splits URL text into parts, resolves one parsed URL against another and writes the result back
 * as text. ParseURL cuts the fragment, scheme, query and authority off in that order and takes
 * what remains as the path. Parts keep their percent escapes, and decoding waits until Path or
 * Unescape is called. ResolveReference works on parsed parts without validating them again, and
 * String escapes the path and adds a prefix where the bare text would parse differently. The
 * functions share nothing but constant tables.
 */
#include "base/url.h"

#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace quillery {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Index i + 2 is the second hex digit and must exist: in "%4", i is 0 and the size is 2, so
    // the escape is cut short.
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Tests characters of the whole authority, not just the host. That is why "@", ":", the brackets
// and "%" pass; ParseURL checks separately that each "%" starts a proper escape.
bool validHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // internationalised names pass through
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // Segments kept so far, as views into path. "/a/./b/../c" pushes a and b, drops b at "..",
  // pushes c and is joined as "/a/c".
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  size_t i = absolute ? 1 : 0;
  bool trailing = false;
  // The bound includes path.size() so that a path ending in "/" yields a last empty segment. "/a/"
  // gives "a" and "", which join back to "/a/"; with "<" the final slash would be lost.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../g" becomes "/g" and cannot climb
      // above the root.
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string res = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += "/";
    res += out[k];
  }
  // A final "." or ".." names a directory and so leaves a slash: "/a/b/.." becomes "/a/". The root
  // already ends in one, and an empty relative result must not turn into "/".
  if (trailing && !res.empty() && res.back() != '/') res += "/";
  return res;
}

// Replaces what follows the last slash of the base path: "/b/c/d;p" with "g" gives "/b/c/g". A
// base with a host but no path counts as the root. Dot segments are left for the caller to remove.
std::string merge(const URL& base, const std::string& ref_path) {
  if (base.has_authority && base.raw_path.empty()) return "/" + ref_path;
  size_t slash = base.raw_path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.raw_path.substr(0, slash + 1) + ref_path;
}

// Escapes what may not stand in a path as written; existing escapes stay.
std::string escapePath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    unsigned char u = static_cast<unsigned char>(c);
    // "%" is kept, which is what leaves existing escapes alone. "?" and "#" are escaped because
    // they would end the path when the text is parsed again.
    bool keep = u > 0x20 && u < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                c != '`' && c != '{' && c != '|' && c != '}' && c != '#' && c != '?';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Splits an authority as SplitAuthority does; on a malformed bracket the
// parts are still filled in as far as they go, and the error is returned.
const char* splitAuthority(std::string_view a, Authority* out) {
  // The last "@" separates the userinfo, so "a@b@h" gives "a@b" and "h". This comes before the
  // port is looked for, since userinfo may hold a colon.
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    out->userinfo = std::string(a.substr(0, at));
    a.remove_prefix(at + 1);
  }
  // Brackets are handled before the colon search because an IPv6 address contains colons itself:
  // "[::1]:9222" must give "::1" and "9222".
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) {
      out->host = std::string(a.substr(1));
      return "bad IPv6 host in URL";
    }
    out->host = std::string(a.substr(1, close - 1));
    std::string_view after = a.substr(close + 1);
    if (after.empty()) return nullptr;
    if (after[0] != ':') return "bad host in URL";
    out->port = std::string(after.substr(1));
    return nullptr;
  }
  if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    out->host = std::string(a.substr(0, colon));
    out->port = std::string(a.substr(colon + 1));
    return nullptr;
  }
  out->host = std::string(a);
  return nullptr;
}

}  // namespace

Result<Authority> SplitAuthority(std::string_view authority) {
  Authority a;
  // On failure the partly filled parts are dropped here; URL::Host calls the inner function
  // directly to keep them.
  if (const char* err = splitAuthority(authority, &a)) return Fail(err);
  return a;
}

std::string PercentEncode(std::string_view s, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: with a negative char, c >> 4 would index outside kHex for bytes
  // from 0x80 up.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 also_plain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and no further. With plus_is_space, just a
// literal "+" becomes a blank; "%2B" still gives "+". The result can hold any byte, including NUL.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Falls back to the raw text when an escape is malformed, which ParseURL refuses in a path. A
// decoded "%2F" looks like a separator, so code that needs the segments must split raw_path before
// decoding.
std::string URL::Path() const {
  auto p = Unescape(raw_path);
  return p ? *p : raw_path;
}

std::string URL::Host() const {
  Authority a;
  (void)splitAuthority(authority, &a);
  return ToLower(a.host);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + authority;
  std::string path = escapePath(raw_path);
  // Without the slash, a path such as "x" would run into the authority and read back as part of
  // the host.
  if (has_authority && !path.empty() && path[0] != '/') {
    out += "/";
  } else if (!has_authority && path.starts_with("//")) {
    out += "/.";  // "//x" would read back as a host
  } else if (scheme.empty() && !has_authority &&
             path.substr(0, path.find('/')).find(':') != std::string::npos) {
    out += "./";  // "a:b" would read back as a scheme, or not at all
  }
  out += path;
  // The flag, not the text, decides: "a?" has an empty query and keeps its "?".
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return Fail(Errorf("parse %q: invalid control character in URL", text));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?", "/" or ":", which would mislead the
  // steps below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    if (!validEscapes(u.fragment)) return Fail(Errorf("parse %q: invalid URL escape", text));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The scan runs to the first character that cannot belong to a scheme, and a scheme is taken
    // just when that character is ":". "dir/page" stops at the slash and has none; "1a:b" stops at
    // the digit.
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse %q: missing protocol scheme", text));
      u.scheme = ToLower(rest.substr(0, i));
      // rest is shortened inside the loop that indexes it; the break right after keeps i from
      // being used on the new view.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // With no slash, substr(0, npos) takes the whole rest as authority and the path is left empty.
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    for (char c : auth) {
      if (!validHostChar(c)) return Fail(Errorf("parse %q: invalid character in host name", text));
    }
    if (!validEscapes(auth)) return Fail(Errorf("parse %q: invalid URL escape", text));
    u.has_authority = true;
    u.authority = std::string(auth);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (u.scheme.empty()) {
    // A colon after the first slash is harmless, so "./a:b" passes while "1a:b" is refused.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(Errorf("parse %q: first path segment in URL cannot contain colon", text));
    }
  }
  if (!validEscapes(rest)) return Fail(Errorf("parse %q: invalid URL escape", text));
  u.raw_path = std::string(rest);
  return u;
}

// Follows the order of RFC 3986 section 5.2.2: the reference supplies its parts from the first one
// it has, and the base fills in those before it.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.raw_path = removeDotSegments(ref.raw_path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.authority = ref.authority;
    t.raw_path = removeDotSegments(ref.raw_path);
    t.has_query = ref.has_query;
    t.raw_query = ref.raw_query;
  } else {
    t.has_authority = base.has_authority;
    t.authority = base.authority;
    // An empty reference path keeps the base path as it stands, and the base query too unless the
    // reference has its own: "?page=2" replaces the query, "#s" leaves it.
    if (ref.raw_path.empty()) {
      t.raw_path = base.raw_path;
      t.has_query = ref.has_query || base.has_query;
      t.raw_query = ref.has_query ? ref.raw_query : base.raw_query;
    } else {
      t.raw_path = ref.raw_path[0] == '/' ? removeDotSegments(ref.raw_path)
                                          : removeDotSegments(merge(base, ref.raw_path));
      t.has_query = ref.has_query;
      t.raw_query = ref.raw_query;
    }
  }
  // The base's fragment is never inherited, even for an empty reference.
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

// "/" is encoded as well, so "a/b" becomes "a%2Fb" and stays a single segment.
std::string EscapePathSegment(std::string_view s) { return PercentEncode(s, "-._~"); }

}  // namespace quillery
