// The fast reader of YAML (ParseSimpleYAML, declared in yaml.h): a
// line-by-line reader of the block mappings YAMLWriter writes, which declines
// (nullopt) anything outside that form and so leaves it to the general
// reader. Where it answers it gives the tree yaml-cpp gives; the fuzz target
// under fuzz/yaml holds it to that. Pure functions, thread-safe.
#include <charconv>

#include "base/text.h"
#include "base/yaml.h"
#include "base/yaml_chars.h"

namespace quillery {

namespace {

bool simpleKey(std::string_view k) {
  if (k.empty() || !((k[0] >= 'a' && k[0] <= 'z') || k[0] == '_')) return false;
  if (k == "null") return false;      // a null key, not the text "null"
  if (k.size() > 1024) return false;  // longer than a YAML reader allows a plain key
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<int32_t> hexRune(std::string_view digits) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<int32_t>(v);
}

// A double-quoted scalar that takes up all of v, with the escapes the writer
// uses; anything else is left to the general reader.
std::optional<std::string> simpleQuoted(std::string_view v) {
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
    if (char escaped = yaml_internal::ShortEscapeValue(v[i]); escaped != 0) {
      out.push_back(escaped);
      continue;
    }
    size_t hex = 0;
    switch (v[i]) {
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
    if (i + hex >= v.size()) return std::nullopt;
    auto r = hexRune(v.substr(i + 1, hex));
    if (!r) return std::nullopt;
    AppendRune(&out, *r);
    i += hex;
  }
  return std::nullopt;
}

std::optional<YAMLNode> simpleScalar(std::string_view v) {
  YAMLNode n;
  n.kind = YAMLNode::Kind::kScalar;
  if (!v.empty() && v[0] == '"') {
    auto s = simpleQuoted(v);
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
std::optional<std::string> simpleLiteral(std::string_view chomp, Lines* lines) {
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
    if (r < 0 || (r != '\n' && yaml_internal::NeedsEscape(r))) return std::nullopt;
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
    if (!simpleKey(key) || root.Find(key) != nullptr) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    YAMLNode value;
    if (rest.empty()) {
      value.kind = YAMLNode::Kind::kSequence;
      while (!lines.AtEnd() && lines.Peek().starts_with("  - ")) {
        auto item = simpleScalar(lines.Peek().substr(4));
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
      auto s = simpleLiteral(v.substr(1), &lines);
      if (!s) return std::nullopt;
      value.kind = YAMLNode::Kind::kScalar;
      value.text = std::move(*s);
    } else {
      auto n = simpleScalar(v);
      if (!n) return std::nullopt;
      value = std::move(*n);
    }
    root.fields.emplace_back(std::string(key), std::move(value));
  }
  return root;
}

}  // namespace quillery
