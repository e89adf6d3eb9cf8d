// The YAML node tree of yaml.h, ParseYAML's choice between the fast reader
// (yaml_simple.cc) and the general one (yaml_general.cc), and the typed
// conversions of a node. The writer is yaml_writer.cc.
#include "base/yaml.h"

#include <charconv>

#include "base/format.h"
#include "base/text.h"

namespace quillery {

YAMLNode::YAMLNode() = default;

namespace {

const char* kindName(YAMLNode::Kind k) {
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

// Digits are read as unsigned, so a sign after the prefix (0x-5) is refused, and the end pointer
// check refuses trailing characters such as the g in 0x1g.
std::optional<int64_t> parseRadix(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  // 0x8000000000000000 fits the unsigned value but not int64_t; refusing it here keeps the cast
  // below from turning it negative.
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Linear scan, first match. The pointer goes into fields, so adding an entry to this node may
// leave it dangling.
const YAMLNode* YAMLNode::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<YAMLNode> ParseYAML(std::string_view text) {
  // nullopt means only that the text is outside the fast path's form, not that it is wrong; syntax
  // errors come from the general reader.
  if (auto simple = ParseSimpleYAML(text)) return std::move(*simple);
  return ParseGeneralYAML(text);
}

Result<std::string> YAMLAsString(const YAMLNode& n) {
  if (n.kind == YAMLNode::Kind::kNull) return std::string();
  if (n.kind != YAMLNode::Kind::kScalar) {
    return Fail(Format("yaml: cannot read a %s as a string", kindName(n.kind)));
  }
  return n.text;
}

Result<int64_t> YAMLAsInt(const YAMLNode& n) {
  if (n.kind == YAMLNode::Kind::kNull) return int64_t{0};
  // A quoted scalar or a literal block skips the conversion and reaches the error below, even when
  // its text is all digits.
  if (n.kind == YAMLNode::Kind::kScalar && n.plain) {
    std::string_view t = n.text;
    std::optional<int64_t> v;
    if (t.starts_with("0x")) {
      v = parseRadix(t.substr(2), 16);
    } else if (t.starts_with("0o")) {
      v = parseRadix(t.substr(2), 8);
    } else {
      v = ParseDecimalInt(t);
    }
    if (v) return *v;
  }
  if (n.kind == YAMLNode::Kind::kScalar) {
    return Fail(Format("yaml: cannot read %q as an integer", n.text));
  }
  return Fail(Format("yaml: cannot read a %s as an integer", kindName(n.kind)));
}

Result<std::vector<std::string>> YAMLAsStringList(const YAMLNode& n) {
  std::vector<std::string> out;
  if (n.kind == YAMLNode::Kind::kNull) return out;
  if (n.kind != YAMLNode::Kind::kSequence) {
    return Fail(Format("yaml: cannot read a %s as a list of strings", kindName(n.kind)));
  }
  // One sequence or mapping among the items fails the whole list, and the items read so far are
  // dropped.
  for (const auto& item : n.items) {
    auto s = YAMLAsString(item);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace quillery
