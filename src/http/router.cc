/*
 * Parses route patterns into segments, refuses ambiguous ones, and picks the route that answers a
 * request. Handle builds a Route and compares it with those already in routes_, so any two stored
 * routes are either disjoint or one strictly narrower than the other. Find relies on that: after
 * sending unclean paths to a redirect, it scans the routes and keeps the narrowest match, which
 * makes registration order irrelevant. Serve turns what Find returns into a handler call or a 301,
 * 404 or 405 reply.
 */
#include "http/router.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "http/query.h"
#include "http/reply.h"

namespace quillery::http {

namespace {

// "{$}" has no kind of its own: it is a kLiteral with empty text, which equals only the empty
// segment after a final slash.
enum class Kind { kLiteral, kWild, kRest };

struct Segment {
  Kind kind;
  std::string text;  // the decoded literal, or the wildcard's name ("" for a bare trailing slash)
};

// How the sets of requests two patterns match relate.
enum class Relation { kEquivalent, kMoreSpecific, kMoreGeneral, kDisjoint, kOverlaps };

// Joins the method relation and the path relation of two patterns. One disjoint side makes the
// whole disjoint, and an equivalent side leaves the decision to the other. "GET /" against "/x" is
// more specific by method but more general by path, so the result is kOverlaps.
Relation combine(Relation a, Relation b) {
  if (a == Relation::kDisjoint || b == Relation::kDisjoint) return Relation::kDisjoint;
  if (a == Relation::kEquivalent) return b;
  if (b == Relation::kEquivalent) return a;
  if (a == b) return a;
  return Relation::kOverlaps;
}

// The decoded segments of a request path: "/" -> {""}, "/a/" -> {"a", ""}.
struct PathSegments {
  // Parallel to decoded, index for index. The views point into the path given to splitPath, which
  // must outlive them.
  std::vector<std::string_view> raw;
  std::vector<std::string> decoded;
};

// Splits before decoding, so "/a%2Fb" is the single segment "a/b". The first character is dropped
// without a look, and an empty path yields one empty segment.
PathSegments splitPath(std::string_view raw_path) {
  PathSegments out;
  std::string_view rest = raw_path.empty() ? raw_path : raw_path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    out.raw.push_back(seg);
    if (seg.find('%') == std::string_view::npos) {
      out.decoded.emplace_back(seg);
    } else {
      // A malformed escape is not an error here: the segment is then matched by its raw text.
      out.decoded.push_back(Unescape(seg).value_or(std::string(seg)));
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// ASCII letters, digits and underscore, with no digit first. Refusing the empty name also rules
// out "{}" and "{...}".
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The clean form of a raw path: no empty, "." or ".." segments, a final
// slash kept.
std::string cleanPath(std::string_view raw_path) {
  PathSegments segs = splitPath(raw_path);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < segs.raw.size(); ++i) {
    const std::string& dec = segs.decoded[i];
    // Dots are tested in decoded form, so "%2E%2E" climbs like "..", while the raw text is what
    // gets kept and escapes survive unchanged.
    if (segs.raw[i].empty() || dec == ".") continue;
    if (dec == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(segs.raw[i]);
  }
  std::string clean = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean.append(out[i]);
  }
  if (raw_path.ends_with("/") && clean != "/") clean.push_back('/');
  return clean;
}

}  // namespace

// One registered pattern in parsed form. The Compare methods describe this route relative to the
// other: kMoreSpecific means this one matches fewer requests.
struct Router::Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;

  bool MatchesMethod(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Walks pattern and path in step. Values are appended as wildcards match, so a failed match may
  // leave some behind; Find therefore passes nullptr while probing and collects only from the
  // winner.
  bool MatchesPath(const PathSegments& path,
                   std::vector<std::pair<std::string, std::string>>* values) const {
    const size_t n = path.decoded.size();
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      if (s.kind == Kind::kRest) {
        if (i >= n) return false;  // the rest is at least one segment, maybe empty
        if (values && !s.text.empty()) {
          std::string rest;
          for (size_t j = i; j < n; ++j) {
            if (j > i) rest.push_back('/');
            rest.append(path.raw[j]);
          }
          // Decoded after joining, so "a/b%2Fc" gives "a/b/c"; one bad escape leaves the whole
          // rest raw.
          values->emplace_back(s.text, Unescape(rest).value_or(rest));
        }
        return true;
      }
      if (i >= n) return false;
      if (s.kind == Kind::kLiteral) {
        if (path.decoded[i] != s.text) return false;
      } else {
        if (path.decoded[i].empty()) return false;
        if (values) values->emplace_back(s.text, path.decoded[i]);
      }
    }
    // Without a rest wildcard the path must end where the pattern does.
    return segments.size() == n;
  }

  // Notes at each position which side is narrower. If each side is narrower somewhere, neither
  // contains the other: "/a/{x}" and "/{y}/b" share "/a/b" but each also matches paths the other
  // doesn't.
  Relation ComparePaths(const Route& o) const {
    bool this_more = false, other_more = false;
    for (size_t i = 0;; ++i) {
      const Segment* a = i < segments.size() ? &segments[i] : nullptr;
      const Segment* b = i < o.segments.size() ? &o.segments[i] : nullptr;
      if (!a && !b) break;
      bool a_rest = a && a->kind == Kind::kRest, b_rest = b && b->kind == Kind::kRest;
      if (a_rest || b_rest) {
        if (a_rest && b_rest) break;
        // A rest wildcard needs one more segment; a pattern that ends here has none.
        if (!a || !b) return Relation::kDisjoint;
        (a_rest ? other_more : this_more) = true;
        // A rest wildcard covers whatever the other pattern holds from here on, so later segments
        // cannot change the relation.
        break;
      }
      if (!a || !b) return Relation::kDisjoint;
      if (a->kind == Kind::kLiteral && b->kind == Kind::kLiteral) {
        if (a->text != b->text) return Relation::kDisjoint;
      } else if (a->kind == Kind::kLiteral) {
        if (a->text.empty()) return Relation::kDisjoint;  // {$} against a wildcard
        this_more = true;
      } else if (b->kind == Kind::kLiteral) {
        if (b->text.empty()) return Relation::kDisjoint;
        other_more = true;
      }
    }
    if (this_more && other_more) return Relation::kOverlaps;
    if (this_more) return Relation::kMoreSpecific;
    if (other_more) return Relation::kMoreGeneral;
    return Relation::kEquivalent;
  }

  // Must agree with MatchesMethod: a GET route also takes HEAD, so HEAD is the narrower of the
  // two.
  Relation CompareMethods(const Route& o) const {
    if (method == o.method) return Relation::kEquivalent;
    if (method.empty()) return Relation::kMoreGeneral;
    if (o.method.empty()) return Relation::kMoreSpecific;
    if (method == "HEAD" && o.method == "GET") return Relation::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Relation::kMoreGeneral;
    return Relation::kDisjoint;
  }

  Relation Compare(const Route& o) const { return combine(CompareMethods(o), ComparePaths(o)); }
};

// Constructor and destructor are defined here because Route is incomplete in the header, and
// destroying the unique_ptrs in routes_ needs the full type.
Router::Router() = default;
Router::~Router() = default;

// The route joins the table only after every check has passed, so a refused pattern leaves the
// table as it was.
Status Router::Handle(std::string_view pattern, Handler handler) {
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  std::string_view path = pattern;
  if (!path.starts_with("/")) {
    size_t sp = path.find(' ');
    if (sp == std::string_view::npos)
      return Fail(Format("router: pattern %q has no path", pattern));
    route->method = std::string(path.substr(0, sp));
    for (char c : route->method) {
      if (c < 'A' || c > 'Z') return Fail(Format("router: bad method in pattern %q", pattern));
    }
    path = path.substr(sp + 1);
    while (path.starts_with(" ")) path.remove_prefix(1);
  }
  if (!path.starts_with("/")) {
    return Fail(Format("router: pattern %q: path must start with a slash", pattern));
  }
  std::string_view rest = path.substr(1);
  std::vector<std::string> names;
  for (bool last = false; !last;) {
    size_t slash = rest.find('/');
    last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    rest = last ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) {
      if (!last) return Fail(Format("router: pattern %q has an empty segment", pattern));
      // "/a/" ends in an unnamed rest wildcard. "/" alone is just that one segment, which is why
      // it matches every path.
      route->segments.push_back({Kind::kRest, ""});
      break;
    }
    if (seg.front() != '{') {
      if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
        return Fail(Format("router: pattern %q: a wildcard must be a whole segment", pattern));
      }
      auto literal = Unescape(seg);
      if (!literal) return Fail(Format("router: pattern %q has a bad escape", pattern));
      route->segments.push_back({Kind::kLiteral, std::move(*literal)});
      continue;
    }
    if (seg.back() != '}') {
      return Fail(Format("router: pattern %q: a wildcard must be a whole segment", pattern));
    }
    // The segment starts with "{" and ends with "}", so it has at least two characters and the
    // length cannot wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!last) return Fail(Format("router: pattern %q: {$} must come last", pattern));
      route->segments.push_back({Kind::kLiteral, ""});
      break;
    }
    Kind kind = Kind::kWild;
    if (name.ends_with("...")) {
      if (!last) return Fail(Format("router: pattern %q: {name...} must come last", pattern));
      name.remove_suffix(3);
      kind = Kind::kRest;
    }
    if (!validName(name)) return Fail(Format("router: pattern %q: bad wildcard name", pattern));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return Fail(Format("router: pattern %q: duplicate wildcard name", pattern));
    }
    names.emplace_back(name);
    route->segments.push_back({kind, std::string(name)});
  }
  // Only disjoint or strictly nested routes get past this loop; the choice in Find depends on it.
  for (const auto& other : routes_) {
    Relation rel = route->Compare(*other);
    if (rel == Relation::kEquivalent) {
      return Fail(
          Format("router: pattern %q matches the same requests as %q", pattern, other->pattern));
    }
    if (rel == Relation::kOverlaps) {
      return Fail(Format("router: pattern %q conflicts with %q", pattern, other->pattern));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path,
                           std::string_view raw_query) const {
  Match m;
  std::string clean = cleanPath(raw_path);
  // Checked before any route is tried, so an unclean path is redirected whatever its method and
  // even if no route would match it.
  if (clean != raw_path) {
    m.status = 301;
    // Browsers read a backslash as a slash, so "/\host" would send them to
    // another site; escaped, it names the same path here.
    for (char c : clean) {
      if (c == '\\') {
        m.location += "%5C";
      } else {
        m.location.push_back(c);
      }
    }
    if (!raw_query.empty()) m.location += "?" + std::string(raw_query);
    return m;
  }
  PathSegments path = splitPath(raw_path);
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!r->MatchesPath(path, nullptr)) continue;
    if (!r->MatchesMethod(method)) {
      // The method is not empty here, since a route without one matches every method.
      allowed.push_back(r->method);
      if (r->method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // Two routes matching the same request are nested, so one pass with this test ends at the
    // narrowest.
    if (!best || r->Compare(*best) == Relation::kMoreSpecific) best = r.get();
  }
  if (best) {
    best->MatchesPath(path, &m.values);
    // Points into the Route, which routes_ holds by unique_ptr, so it stays valid while the router
    // lives.
    m.handler = &best->handler;
    m.pattern = best->pattern;
    return m;
  }
  if (allowed.empty()) {
    m.status = 404;
    return m;
  }
  // Several routes may add the same method: DELETE on a path with GET and POST routes plus a "GET
  // /" collects GET and HEAD twice, and the reply says "GET, HEAD, POST".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.status = 405;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) m.allow += ", ";
    m.allow += allowed[i];
  }
  return m;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  Match m = Find(r.method, r.raw_path, r.raw_query);
  switch (m.status) {
    case 200:
      // Moving the values out is fine for the call below, as the handler lives in the table and
      // not in m.
      r.path_values = std::move(m.values);
      (*m.handler)(w, r);
      return;
    case 301:
      w.header().Set("Location", m.location);
      // Headers must be set before WriteHeader. HEAD gets the same type as GET though only GET
      // writes a body; other methods get neither.
      if (r.method == "GET" || r.method == "HEAD") {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(301);
      if (r.method == "GET") {
        (void)w.Write("<a href=\"" + EscapeHTML(m.location) + "\">Moved Permanently</a>.\n\n");
      }
      return;
    case 405:
      w.header().Set("Allow", m.allow);
      // An unset std::function throws when called, hence the test before the call.
      if (json_errors_ && json_errors_(r)) {
        ReplyJSONError(w, "Method Not Allowed", 405);
      } else {
        ReplyError(w, "Method Not Allowed", 405);
      }
      return;
    default:
      if (not_found_) {
        not_found_(w, r);
      } else {
        NotFound(w);
      }
  }
}

}  // namespace quillery::http
