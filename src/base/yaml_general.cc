// The general YAML reader (ParseGeneralYAML, declared in yaml.h): yaml-cpp
// reads the text and its tree is copied into a YAMLNode tree, with the checks
// yaml-cpp leaves out (keys that are not scalars or appear twice, aliases
// that expand far beyond the text). The one file that includes yaml-cpp.
// Pure functions, thread-safe.
#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/yaml.h"

namespace quillery {

namespace {

// Node budget for aliases: a document without them has fewer nodes than
// bytes, so a tree far larger than its text can only come from aliases that
// repeat one another.
struct Budget {
  size_t left;
};

Result<YAMLNode> convert(const YAML::Node& in, Budget* budget) {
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
        auto n = convert(item, budget);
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
        auto n = convert(kv.second, budget);
        if (!n) return Fail(n.error());
        out.fields.emplace_back(std::move(key), std::move(*n));
      }
      return out;
  }
  return out;
}

}  // namespace

Result<YAMLNode> ParseGeneralYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  Budget budget{text.size() + 16};
  try {
    return convert(root, &budget);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace quillery
