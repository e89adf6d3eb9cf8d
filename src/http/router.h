// The route table: method-and-path patterns bound to handlers.
//
// A pattern is "[METHOD ]PATH". PATH is a sequence of "/"-separated segments:
// a literal (matched against the decoded request segment), "{name}" (exactly
// one non-empty segment, whose decoded text the handler reads by name; "%2F"
// stays inside it), a final "{name...}" (the rest of the path), or a final
// "{$}" (the path ends there, after a slash). A PATH ending in "/" matches
// every path below it, so "/" matches every path. A pattern without a
// method matches every method, and a GET pattern also answers HEAD.
//
// Of the patterns that match a request the most specific wins: a literal
// beats a wildcard in the same place, a single segment beats the rest of the
// path, a method beats no method, HEAD beats GET. Registering a pattern that
// matches the same requests as another, or overlaps it with neither more
// specific, fails.
//
// A request whose path matches some pattern but whose method matches none is
// answered 405 with "Allow" listing the methods that would match; a path that
// no pattern matches gets 404; a path with "." or ".." segments or doubled
// slashes is redirected (301) to its clean form.
//
// Handle is called while the table is built, before serving; afterwards the
// table is only read and may be used by many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/response_writer.h"

namespace quillery::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Status Handle(std::string_view pattern, Handler handler);

  // What the table makes of a request.
  struct Match {
    const Handler* handler = nullptr;                         // the winning route's, or nullptr
    std::string pattern;                                      // the winning pattern as registered
    std::vector<std::pair<std::string, std::string>> values;  // path values
    int status = 200;      // 200 with a handler, else 301, 404 or 405
    std::string allow;     // for 405: "GET, HEAD"
    std::string location;  // for 301
  };
  Match Find(std::string_view method, std::string_view raw_path,
             std::string_view raw_query = {}) const;

  // Dispatches the request to its route, or answers 301, 404 or 405 itself.
  // Sets the request's path values before the handler runs.
  void Serve(ResponseWriter& w, Request& r) const;

  // Answers the requests no route matches; unset, they get NotFound.
  void SetNotFound(Handler h) { not_found_ = std::move(h); }
  // Which requests get the router's own 405 in JSON ({"error": ...});
  // unset, every one gets plain text.
  void SetJSONErrors(std::function<bool(const Request&)> f) { json_errors_ = std::move(f); }

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler not_found_;
  std::function<bool(const Request&)> json_errors_;
};

}  // namespace quillery::http
