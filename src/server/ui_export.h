// What the export pages (ui_export.cc, ui_opds.cc) share: the validator of
// a reply's bytes and the 304 answer to a client whose copy is current.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::server {

// A strong validator of bytes (64-bit FNV-1a), unquoted.
std::string EtagOf(std::string_view data);

// Sets the validators and answers 304 when the request's conditions hold
// them. Returns whether the reply was sent.
bool NotModified(http::ResponseWriter& w, const http::Request& r, const std::string& tag,
                 std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace quillery::server
