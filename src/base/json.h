// JSON writing in quillery's form, over nlohmann's value types.
//
// Objects keep the order their keys were inserted in (ordered_json), so records
// write their fields in declaration order; build maps with sorted keys. Strings
// escape '"', '\\', \n, \r, \t, other control characters as \u00XX, '<' '>'
// '&' as \u003c \u003e \u0026, U+2028 and U+2029, and invalid UTF-8 as \ufffd.
// Integers print plain; floating point in the shortest form that reads back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillery {

using Json = nlohmann::ordered_json;

// Compact form.
std::string EncodeJSON(const Json& v);
// Indented: two spaces a level, one key a line, "key": value, [] and {} for
// empty containers. No final line feed.
std::string EncodeJSONIndent(const Json& v);
// A JSON string literal, quotes included.
std::string JSONQuote(std::string_view s);

// Reads exactly one JSON value (white space around it allowed).
Result<Json> ParseJSON(std::string_view text);

}  // namespace quillery
