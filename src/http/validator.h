// Conditional requests: a reply's validator (an entity tag, a modification
// time or both) and the 304 answer to a client whose copy is still current.
//
// A handler that knows what its reply shows before building it (a cached
// listing's identity, a file's modification time) calls NotModified first
// and skips the work when it answers. Replies that set no validator of
// their own get an entity tag of their bytes from the compression layer
// (see compress.h), so every page carries one.
//
// Thread-safe (touches only its arguments).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::http {

struct Validator {
  // A quoted entity tag, strong ("\"abc\"") or weak ("W/\"abc\""); empty
  // for none.
  std::string etag;
  // The last change of what the reply shows, in seconds since the epoch.
  std::optional<std::time_t> last_modified;
};

// An entity tag for a value that names one state of what a reply shows
// (a hash, a listing's identity), quoted and with the characters a tag may
// not hold replaced.
std::string EntityTag(std::string_view opaque, bool weak = false);

// Whether the request's preconditions say the client's copy matches v:
// If-None-Match when present (weak comparison, "*" matching any tag), else
// If-Modified-Since against last_modified at one-second precision. Only
// GET and HEAD are ever answered 304.
bool ClientHasCurrent(const Request& r, const Validator& v);

// Sets the validator's headers (ETag, Last-Modified) on w; when the client's
// copy is current, also writes status 304 without a body and returns true.
// Headers set before (Cache-Control, Vary) go out on the 304 as well.
bool NotModified(ResponseWriter& w, const Request& r, const Validator& v);

// Formats and reads the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT");
// parseHTTPDate also takes the two obsolete forms, as recipients must.
std::string FormatHTTPDate(std::time_t t);
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

}  // namespace quillery::http
