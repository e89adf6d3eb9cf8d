// The route table's matching and path cleaning, over the server's whole
// table. The input's first line is "METHOD TARGET", read as the core reads a
// request line; a second line, when there is one, is a pattern registered in
// a second table beside the server's routes. What must hold for any request:
// the table answers 200 with a handler and non-empty single-segment values,
// 301 to a clean local path that is not redirected again (never to "//host"
// nor holding a backslash, which browsers read as a slash), 404, or 405
// with the methods allowed; HEAD is answered wherever GET is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace {

using quillery::http::Request;
using quillery::http::Router;

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kRoutes[] = {
    "GET /health",
    "POST /scrape",
    "POST /scrape/book",
    "GET /",
    "GET /scrape",
    "GET /ranking",
    "POST /ranking/refresh",
    "GET /ranking/view",
    "GET /books/{slug}",
    "GET /books/{slug}/chapters/{n}",
    "GET /books/{slug}/chapters-page",
    "POST /ui/scrape/book",
    "GET /ui/scrape/status",
    "GET /ui/ranking/status",
    "GET /ui/chapter-text/{slug}/{n}",
    "POST /ui/audio/{slug}/{n}",
    "GET /ui/audio-proxy/{slug}/{n}",
    "GET /assets/{name}",
};

void registerRoute(Router& r) {
  for (const char* p : kRoutes) {
    if (!r.Handle(p, [](quillery::http::ResponseWriter&, const Request&) {})) std::abort();
  }
}

void checkMatch(const Router& table, std::string_view method, const Request& r, bool strict) {
  Router::Match m = table.Find(method, r.raw_path, r.raw_query);
  switch (m.status) {
    case 200:
      check(m.handler != nullptr && !m.pattern.empty());
      for (const auto& [name, value] : m.values)
        check(!name.empty() && (!strict || !value.empty()));
      if (method == "GET") {
        Router::Match head = table.Find("HEAD", r.raw_path, r.raw_query);
        check(head.status == 200 && head.pattern == m.pattern);
      }
      break;
    case 301: {
      std::string_view path = std::string_view(m.location).substr(0, m.location.find('?'));
      check(path.size() >= 1 && path[0] == '/');
      check(path.size() < 2 || path[1] != '/');
      check(path.find('\\') == std::string_view::npos);
      check(table.Find(method, path, r.raw_query).status != 301);
      break;
    }
    case 404:
      check(m.handler == nullptr && m.allow.empty());
      break;
    case 405:
      check(m.handler == nullptr && !m.allow.empty());
      break;
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Router* table = [] {
    auto* r = new Router();
    registerRoute(*r);
    return r;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view line = in.substr(0, in.find('\n'));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string method(line.substr(0, sp));
  Request r;
  r.method = method;
  r.target = std::string(line.substr(sp + 1));
  if (!quillery::http::ParseTarget(&r)) return 0;
  checkMatch(*table, method, r, /*strict=*/true);

  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    Router extra;
    registerRoute(extra);
    std::string_view pattern = in.substr(nl + 1);
    pattern = pattern.substr(0, pattern.find('\n'));
    if (extra.Handle(pattern, [](quillery::http::ResponseWriter&, const Request&) {})) {
      // A rest wildcard may match an empty rest.
      checkMatch(extra, method, r, /*strict=*/false);
    }
  }
  return 0;
}
