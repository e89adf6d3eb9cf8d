#include "base/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>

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
bool LooksNumeric(std::string_view s) {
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

std::string DoubleQuoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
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
    case YAMLNode::Kind::kNull:
      return "null";
    case YAMLNode::Kind::kScalar:
      return "scalar";
    case YAMLNode::Kind::kSequence:
      return "sequence";
    case YAMLNode::Kind::kMapping:
      return "mapping";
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

bool SimpleKey(std::string_view k) {
  if (k.empty() || !((k[0] >= 'a' && k[0] <= 'z') || k[0] == '_')) return false;
  if (k == "null") return false;      // a null key, not the text "null"
  if (k.size() > 1024) return false;  // longer than a YAML reader allows a plain key
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<int32_t> HexRune(std::string_view digits) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<int32_t>(v);
}

// A double-quoted scalar that takes up all of v, with the escapes the writer
// uses; anything else is left to the general reader.
std::optional<std::string> SimpleQuoted(std::string_view v) {
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      if (i + 1 != v.size()) return std::nullopt;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    size_t hex = 0;
    switch (v[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'x':
        hex = 2;
        break;
      case 'u':
        hex = 4;
        break;
      case 'U':
        hex = 8;
        break;
      default:
        return std::nullopt;
    }
    if (hex > 0) {
      if (i + hex >= v.size()) return std::nullopt;
      auto r = HexRune(v.substr(i + 1, hex));
      if (!r) return std::nullopt;
      AppendRune(&out, *r);
      i += hex;
    }
  }
  return std::nullopt;
}

std::optional<YAMLNode> SimpleScalar(std::string_view v) {
  YAMLNode n;
  n.kind = YAMLNode::Kind::kScalar;
  if (!v.empty() && v[0] == '"') {
    auto s = SimpleQuoted(v);
    if (!s) return std::nullopt;
    n.text = std::move(*s);
    return n;
  }
  if (!YAMLPlainSafe(v) && !ParseDecimalInt(v)) return std::nullopt;
  n.text = std::string(v);
  n.plain = true;
  return n;
}

// Lines of a text that ends in a line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::string_view Peek() const { return text_.substr(pos_, text_.find('\n', pos_) - pos_); }
  void Skip() { pos_ = text_.find('\n', pos_) + 1; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The lines of a literal block after its "|", "|-" or "|+" header, indented
// two spaces, with empty lines between them.
std::optional<std::string> SimpleLiteral(std::string_view chomp, Lines* lines) {
  std::string out;
  size_t empty = 0;
  bool first = true;
  while (!lines->AtEnd()) {
    std::string_view line = lines->Peek();
    if (line.empty()) {
      if (first) return std::nullopt;
      ++empty;
      lines->Skip();
      continue;
    }
    if (!line.starts_with("  ")) break;
    if (line.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
    if (first && line[2] == ' ') return std::nullopt;  // a deeper indentation
    out.append(empty, '\n');
    empty = 0;
    out.append(line.substr(2));
    out.push_back('\n');
    first = false;
    lines->Skip();
  }
  if (first) return std::nullopt;
  if (chomp == "-") {
    out.pop_back();
  } else if (chomp == "+") {
    out.append(empty, '\n');
  }
  return out;
}

}  // namespace

std::optional<YAMLNode> ParseSimpleYAML(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    int32_t r = DecodeRune(text, i, &len);
    if (r < 0 || (r != '\n' && NeedsEscape(r))) return std::nullopt;
  }
  YAMLNode root;
  root.kind = YAMLNode::Kind::kMapping;
  Lines lines(text);
  while (!lines.AtEnd()) {
    std::string_view line = lines.Peek();
    lines.Skip();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, colon);
    if (!SimpleKey(key) || root.Find(key) != nullptr) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    YAMLNode value;
    if (rest.empty()) {
      value.kind = YAMLNode::Kind::kSequence;
      while (!lines.AtEnd() && lines.Peek().starts_with("  - ")) {
        auto item = SimpleScalar(lines.Peek().substr(4));
        if (!item) return std::nullopt;
        value.items.push_back(std::move(*item));
        lines.Skip();
      }
      if (value.items.empty()) return std::nullopt;
    } else if (rest[0] != ' ') {
      return std::nullopt;
    } else if (std::string_view v = rest.substr(1); v == "[]") {
      value.kind = YAMLNode::Kind::kSequence;
    } else if (v == "|" || v == "|-" || v == "|+") {
      auto s = SimpleLiteral(v.substr(1), &lines);
      if (!s) return std::nullopt;
      value.kind = YAMLNode::Kind::kScalar;
      value.text = std::move(*s);
    } else {
      auto n = SimpleScalar(v);
      if (!n) return std::nullopt;
      value = std::move(*n);
    }
    root.fields.emplace_back(std::string(key), std::move(value));
  }
  return root;
}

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
  if (auto simple = ParseSimpleYAML(text)) return std::move(*simple);
  return ParseGeneralYAML(text);
}

Result<YAMLNode> ParseGeneralYAML(std::string_view text) {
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
    if (t.starts_with("0x")) {
      v = ParseRadix(t.substr(2), 16);
    } else if (t.starts_with("0o")) {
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
