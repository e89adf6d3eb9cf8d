/*
 * Turns a Json tree into text and reads text back into a tree. The public writers each start an
 * empty string and pass it down by pointer, so nested values append to one buffer. Containers
 * recurse, while strings, object keys and doubles go to their own helpers, which gives keys and
 * values the same escaping. Reading is left to nlohmann's parser, whose exceptions become a failed
 * Result here.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace quillery {

namespace {

void appendString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      *out += "\\ufffd";
      i += 1;
      continue;
    }
    switch (r) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '<': *out += "\\u003c"; break;
      case '>': *out += "\\u003e"; break;
      case '&': *out += "\\u0026"; break;
      case 0x2028: *out += "\\u2028"; break;
      case 0x2029: *out += "\\u2029"; break;
      default:
        if (r < 0x20) {
          *out += "\\u00";
          out->push_back(kHex[r >> 4]);
          out->push_back(kHex[r & 15]);
        } else {
          out->append(s.substr(i, len));
        }
    }
    i += len;
  }
  out->push_back('"');
}

void appendFloat(std::string* out, double d) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(d)) {
    *out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(d);
  std::to_chars_result res;
  // Zero is tested by itself because it lies below the 1e-6 bound and would otherwise come out as
  // 0e+00. 1e20 is written with all its digits, 1e21 as 1e+21.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out->append(buf, res.ptr);
}

void append(std::string* out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    out->push_back('\n');
    out->append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: *out += "null"; break;
    case Json::value_t::boolean: *out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: *out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: *out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      // The general path would put a line feed between the brackets when indenting, so an empty
      // array is finished here.
      if (v.empty()) {
        *out += "[]";
        break;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(',');
        first = false;
        // An indent of 0 means compact form: no line feeds, and no blank after an object's colon.
        if (indent) newline(depth + 1);
        append(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out->push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        *out += "{}";
        break;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        appendString(out, it.key());
        out->push_back(':');
        if (indent) out->push_back(' ');
        append(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out->push_back('}');
      break;
    }
    // Binary and discarded values have no JSON text.
    default: *out += "null"; break;
  }
}

}  // namespace

std::string EncodeJSON(const Json& v) {
  std::string out;
  append(&out, v, 0, 0);
  return out;
}

std::string EncodeJSONIndent(const Json& v) {
  std::string out;
  append(&out, v, 2, 0);
  return out;
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  appendString(&out, s);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    // The parser throws on empty input, on a syntax error and on a second value after the first.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
}

}  // namespace quillery
