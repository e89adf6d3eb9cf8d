// YAML writing and reading for quillery's files (the book metadata).
//
// YAMLWriter builds one block-mapping document: two-space indentation, no
// document markers, keys in the order they are added. A string is written
// plain when every YAML reader (1.1 or 1.2 rules) reads it back as the same
// string, as a literal block scalar when it spans several lines and that style
// keeps it exact, and double-quoted with escapes otherwise (an empty string as
// ""). Non-ASCII text is written as is; bytes that are not valid UTF-8 cannot
// be held by a YAML string and are written as U+FFFD.
//
// ParseYAML reads the first document of a text into a plain YAMLNode tree;
// the YAMLAs* helpers convert a node into a field's type the way a strict
// reader does (a quoted "5" is not a number, a missing or null value is the
// empty value).
//
// The writer is yaml_writer.cc, the fast reader yaml_simple.cc, the general
// reader over yaml-cpp yaml_general.cc; the node and its conversions are
// yaml.cc.
//
// Everything here is a pure function or a value owned by its caller;
// distinct objects may be used from different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillery {

class YAMLWriter {
 public:
  // key: a plain identifier such as "source_url".
  void String(std::string_view key, std::string_view value);
  void Int(std::string_view key, int64_t value);
  // "key:" then one "  - item" line per item; an empty list as "key: []".
  void StringList(std::string_view key, const std::vector<std::string>& items);

  // The document so far; it ends with a line feed after each entry.
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// The form of a string value as it follows "key: " (or "- ") on a line whose
// entry starts at column `indent`; a literal block's lines are indented two
// more spaces. Without a line feed unless it is a literal block (whose lines
// each end in one, the last excepted).
std::string YAMLValueText(std::string_view s, int indent);
// Whether s may be written as a plain scalar.
bool YAMLPlainSafe(std::string_view s);

struct YAMLNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  // Declared here and defined in yaml.cc: clang cannot define it inline while
  // std::pair<std::string, YAMLNode> is still being completed.
  YAMLNode();

  Kind kind = Kind::kNull;
  std::string text;             // a scalar's content
  bool plain = false;           // a scalar written without quotes or block style
  std::vector<YAMLNode> items;  // a sequence
  std::vector<std::pair<std::string, YAMLNode>> fields;  // a mapping, in document order

  // A mapping's value for key, or nullptr (also for other kinds).
  const YAMLNode* Find(std::string_view key) const;

  bool operator==(const YAMLNode&) const = default;
};

// Fails with "yaml: ..." on a syntax error, a mapping with a key that is not a
// scalar or appears twice, or aliases that expand far beyond the text's size.
// Texts in the form YAMLWriter writes take a fast path (ParseSimpleYAML), the
// rest the general reader (ParseGeneralYAML); both give the same tree.
Result<YAMLNode> ParseYAML(std::string_view text);
// The fast path alone: a block mapping of "key: value", "key: []", "key:"
// with "  - item" lines and literal blocks, with plain, decimal or
// double-quoted scalars. nullopt for any text outside that form.
std::optional<YAMLNode> ParseSimpleYAML(std::string_view text);
// The general reader alone.
Result<YAMLNode> ParseGeneralYAML(std::string_view text);

// A scalar's text; null gives "". Collections fail.
Result<std::string> YAMLAsString(const YAMLNode& n);
// A plain scalar in decimal (optional sign), 0x hexadecimal or 0o octal form
// within 64 bits; null gives 0. Anything else fails.
Result<int64_t> YAMLAsInt(const YAMLNode& n);
// A sequence of scalars (null items give ""); null gives an empty list.
Result<std::vector<std::string>> YAMLAsStringList(const YAMLNode& n);

}  // namespace quillery
