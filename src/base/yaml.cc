#include "base/yaml.h"

#include <charconv>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/text.h"

namespace quillery {

YAMLNode::YAMLNode() = default;


namespace {

// Valid UTF-8 with every invalid byte replaced by U+FFFD: a YAML string holds
// characters, not bytes.
std::string Sanitized(std::string_view s) {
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

// Characters that no unquoted style can carry unchanged: control characters
// (tab included, which readers treat unevenly), the C1 range, the YAML 1.1
// line breaks U+0085, U+2028 and U+2029, the byte order mark and the two
// non-characters YAML excludes.
bool NeedsEscape(int32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool IsKeyword(std::string_view s) {
  // Null, booleans of YAML 1.2 and 1.1, and the 1.1 merge and value keys.
  static const char* const kWords[] = {
      "~",    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",    "no",    "No",    "NO",
      "on",   "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "=",
  };
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Numbers and timestamps under YAML 1.1 or 1.2 rules, generously: a string
// that some reader might take for one is quoted.
bool LooksNumeric(std::string_view s) {
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  static const std::regex kNumber(
      "[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)"     // integers
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"              // sexagesimal
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"          // floats
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"                           // 1e5
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)",
      std::regex::ECMAScript | std::regex::optimize);
  static const std::regex kDate("[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?",
                                std::regex::ECMAScript | std::regex::optimize);
  std::string str(s);
  return std::regex_match(str, kNumber) || std::regex_match(str, kDate);
}

bool LiteralSafe(std::string_view s) {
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

std::string Literal(std::string_view s, int indent) {
  std::string out = "|";
  if (!EndsWith(s, "\n")) {
    out += "-";
  } else if (EndsWith(s, "\n\n")) {
    out += "+";
  }
  if (EndsWith(s, "\n")) s.remove_suffix(1);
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

std::string DoubleQuoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (r >= 0 && r < 0x100 && NeedsEscape(r)) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r >= 0 && NeedsEscape(r)) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

// Node budget for aliases: a document without them has fewer nodes than
// bytes, so a tree far larger than its text can only come from aliases that
// repeat one another.
struct Budget {
  size_t left;
};

Result<YAMLNode> Convert(const YAML::Node& in, Budget* budget) {
  if (budget->left == 0) return Fail("yaml: document expands too far through aliases");
  --budget->left;
  YAMLNode out;
  switch (in.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return out;
    case YAML::NodeType::Scalar:
      out.kind = YAMLNode::Kind::kScalar;
      out.text = in.Scalar();
      out.plain = in.Tag() == "?";
      return out;
    case YAML::NodeType::Sequence:
      out.kind = YAMLNode::Kind::kSequence;
      for (const auto& item : in) {
        auto n = Convert(item, budget);
        if (!n) return Fail(n.error());
        out.items.push_back(std::move(*n));
      }
      return out;
    case YAML::NodeType::Map:
      out.kind = YAMLNode::Kind::kMapping;
      for (const auto& kv : in) {
        if (!kv.first.IsScalar()) return Fail("yaml: mapping key is not a scalar");
        std::string key = kv.first.Scalar();
        if (out.Find(key) != nullptr) {
          return Fail(Format("yaml: mapping key %q already defined", key));
        }
        auto n = Convert(kv.second, budget);
        if (!n) return Fail(n.error());
        out.fields.emplace_back(std::move(key), std::move(*n));
      }
      return out;
  }
  return out;
}

const char* KindName(YAMLNode::Kind k) {
  switch (k) {
    case YAMLNode::Kind::kNull: return "null";
    case YAMLNode::Kind::kScalar: return "scalar";
    case YAMLNode::Kind::kSequence: return "sequence";
    case YAMLNode::Kind::kMapping: return "mapping";
  }
  return "node";
}

std::optional<int64_t> ParseRadix(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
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
  if (StartsWith(s, "---") || StartsWith(s, "...")) return false;
  // A mapping value or a comment inside, or a key-like ending.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return false;
  }
  return !IsKeyword(s) && !LooksNumeric(s);
}

std::string YAMLValueText(std::string_view s, int indent) {
  std::string v = Sanitized(s);
  if (YAMLPlainSafe(v)) return v;
  if (LiteralSafe(v)) return Literal(v, indent);
  return DoubleQuoted(v);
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

const YAMLNode* YAMLNode::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<YAMLNode> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  Budget budget{text.size() + 16};
  try {
    return Convert(root, &budget);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Result<std::string> YAMLAsString(const YAMLNode& n) {
  if (n.kind == YAMLNode::Kind::kNull) return std::string();
  if (n.kind != YAMLNode::Kind::kScalar) {
    return Fail(Format("yaml: cannot read a %s as a string", KindName(n.kind)));
  }
  return n.text;
}

Result<int64_t> YAMLAsInt(const YAMLNode& n) {
  if (n.kind == YAMLNode::Kind::kNull) return int64_t{0};
  if (n.kind == YAMLNode::Kind::kScalar && n.plain) {
    std::string_view t = n.text;
    std::optional<int64_t> v;
    if (StartsWith(t, "0x")) {
      v = ParseRadix(t.substr(2), 16);
    } else if (StartsWith(t, "0o")) {
      v = ParseRadix(t.substr(2), 8);
    } else {
      v = ParseDecimalInt(t);
    }
    if (v) return *v;
  }
  if (n.kind == YAMLNode::Kind::kScalar) {
    return Fail(Format("yaml: cannot read %q as an integer", n.text));
  }
  return Fail(Format("yaml: cannot read a %s as an integer", KindName(n.kind)));
}

Result<std::vector<std::string>> YAMLAsStringList(const YAMLNode& n) {
  std::vector<std::string> out;
  if (n.kind == YAMLNode::Kind::kNull) return out;
  if (n.kind != YAMLNode::Kind::kSequence) {
    return Fail(Format("yaml: cannot read a %s as a list of strings", KindName(n.kind)));
  }
  for (const auto& item : n.items) {
    auto s = YAMLAsString(item);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace quillery
