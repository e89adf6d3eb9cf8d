// One HTTP request as a handler sees it.
//
// The core fills every field before the handler runs: the whole body has been
// read (it is never larger than the server's body limit), the query and form
// values are parsed, and the route table has set the path values. `ctx` ends
// when the client goes away, when the server cuts the connection at one of
// its limits, or when the route's own time limit passes. A handler may read a
// Request from any thread; it is not changed while the handler runs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/header.h"
#include "http/query.h"

namespace quillery::http {

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent
  std::string path;       // the decoded path
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // after '?', as sent
  Values query;           // from raw_query
  Header header;
  std::string body;
  Values form;              // URL-encoded or multipart body values, then query values
  std::string remote_addr;  // "ip:port" of the client
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::string>> path_values;  // set by the Router
  // Whether the handler runs on the connection's I/O thread, where it may
  // answer only from what is in memory (HttpOptions::try_on_io_thread).
  bool on_io_thread = false;

  // The decoded segment matched by {name} in the route's pattern, or "".
  std::string PathValue(std::string_view name) const;
  // The first form value of the name (a body value before a query value).
  std::string FormValue(std::string_view name) const { return form.Get(name); }
};

// Sets path, raw_path, raw_query and query from target, which is "/path?query"
// or an absolute "http://host/path?query". False when it is neither or the
// path does not decode.
bool ParseTarget(Request* r);

// Sets form from the body (application/x-www-form-urlencoded or
// multipart/form-data; file parts are left out) followed by the query values.
void ParseForm(Request* r);

}  // namespace quillery::http
