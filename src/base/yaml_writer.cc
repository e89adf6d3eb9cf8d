// The YAML writer: YAMLWriter and the choice of a string's style (plain,
// literal block or double-quoted) declared in yaml.h. Pure functions; a
// YAMLWriter belongs to its caller.
#include <regex>

#include "base/text.h"
#include "base/yaml.h"
#include "base/yaml_chars.h"

namespace quillery {

namespace {

using yaml_internal::NeedsEscape;

// Valid UTF-8 with every invalid byte replaced by U+FFFD: a YAML string holds
// characters, not bytes.
std::string sanitized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      AppendRune(&out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool isKeyword(std::string_view s) {
  // Null, booleans of YAML 1.2 and 1.1, and the 1.1 merge and value keys.
  static const char* const kWords[] = {
      "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",  "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "=",
  };
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Numbers and timestamps under YAML 1.1 or 1.2 rules, generously: a string
// that some reader might take for one is quoted.
bool looksNumeric(std::string_view s) {
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  static const std::regex kNumber(
      "[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)"  // integers
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"           // sexagesimal
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"       // floats
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"                        // 1e5
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)",
      std::regex::ECMAScript | std::regex::optimize);
  static const std::regex kDate("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?",
                                std::regex::ECMAScript | std::regex::optimize);
  std::string str(s);
  return std::regex_match(str, kNumber) || std::regex_match(str, kDate);
}

bool literalSafe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  // A leading blank or line break would need an indentation indicator.
  if (s[0] == ' ' || s[0] == '\n') return false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r != '\n' && NeedsEscape(r)) return false;
    // Blanks before a line break or at the end are easily lost.
    if (r == ' ' && (i + 1 == s.size() || s[i + 1] == '\n')) return false;
    i += len;
  }
  return true;
}

std::string literal(std::string_view s, int indent) {
  std::string out = "|";
  if (!s.ends_with("\n")) {
    out += "-";
  } else if (s.ends_with("\n\n")) {
    out += "+";
  }
  if (s.ends_with("\n")) s.remove_suffix(1);
  std::string pad(static_cast<size_t>(indent + 2), ' ');
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out += "\n";
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string doubleQuoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (char letter = yaml_internal::ShortEscapeLetter(r); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (r >= 0 && r < 0x100 && NeedsEscape(r)) {
      out += "\\x";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r >= 0 && NeedsEscape(r)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

bool YAMLPlainSafe(std::string_view s) {
  if (s.empty() || !ValidUTF8(s)) return false;
  size_t len;
  int32_t first = DecodeRune(s, 0, &len);
  if (IsSpace(first)) return false;
  // The last character: step back over continuation bytes.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  if (IsSpace(DecodeRune(s, last, &len))) return false;
  for (size_t i = 0; i < s.size(); i += len) {
    if (NeedsEscape(DecodeRune(s, i, &len))) return false;
  }
  // Indicators that start another kind of node. "-", "?" and ":" do so only
  // before a blank; glued to a word they are plain text.
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(s[0]) != std::string_view::npos) return false;
  if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  // A mapping value or a comment inside, or a key-like ending.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return false;
  }
  return !isKeyword(s) && !looksNumeric(s);
}

std::string YAMLValueText(std::string_view s, int indent) {
  std::string v = sanitized(s);
  if (YAMLPlainSafe(v)) return v;
  if (literalSafe(v)) return literal(v, indent);
  return doubleQuoted(v);
}

void YAMLWriter::String(std::string_view key, std::string_view value) {
  out_.append(key);
  out_ += ": ";
  out_ += YAMLValueText(value, 0);
  out_ += "\n";
}

void YAMLWriter::Int(std::string_view key, int64_t value) {
  out_.append(key);
  out_ += ": ";
  out_ += std::to_string(value);
  out_ += "\n";
}

void YAMLWriter::StringList(std::string_view key, const std::vector<std::string>& items) {
  out_.append(key);
  if (items.empty()) {
    out_ += ": []\n";
    return;
  }
  out_ += ":\n";
  for (const auto& item : items) {
    out_ += "  - ";
    out_ += YAMLValueText(item, 2);
    out_ += "\n";
  }
}

}  // namespace quillery
