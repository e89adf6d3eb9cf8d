// Reply helpers shared by every route: the plain error reply, JSON replies,
// JSON request bodies and content-type detection. Thread-safe (they touch
// only their arguments).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/response_writer.h"

namespace quillery::http {

// The plain error reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", no Content-Length left
// from before, and the text followed by a line feed.
void ReplyError(ResponseWriter& w, std::string_view text, int status);
// A 500 that names the operation only ("failed to list books"): the cause,
// which may hold paths of the library, goes to the log at error level.
void ReplyFailure(ResponseWriter& w, const Logger& log, std::string_view what,
                  std::string_view cause);

// The error reply of a route that answers in JSON: the status,
// "Content-Type: application/json", "X-Content-Type-Options: nosniff", no
// Content-Length left from before, and {"error": text} followed by a line
// feed.
void ReplyJSONError(ResponseWriter& w, std::string_view text, int status);

// ReplyError(w, "404 page not found", 404).
void NotFound(ResponseWriter& w);
// A handler that answers every request with NotFound.
Handler NotFoundHandler();

// Sets "Content-Type: application/json" and writes the status and the value,
// compact, followed by a line feed.
void WriteJSON(ResponseWriter& w, int status, const Json& value);

// Reads the first JSON value of a body; what follows it is not looked at. An
// empty body or a malformed value is an error.
Result<Json> DecodeJSONBody(std::string_view body);

// "text/html; charset=utf-8" for markup, "text/plain; charset=utf-8" for
// other text, a few binary types by signature, "application/octet-stream"
// otherwise. Looks at no more than the first 512 bytes.
std::string DetectContentType(std::string_view data);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace quillery::http
