// A differential test of the metadata reader. Wherever the fast reader gives
// a tree, yaml-cpp must read the same text to the same tree; the fast one may
// only decline. Then the input, as one string value, goes through the writer
// and must read back exactly through both readers (the fast one must take
// what the writer writes on one line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/yaml.h"

namespace {

using quillery::YAMLNode;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkReadsBack(const YAMLNode& root, const std::string& value) {
  const YAMLNode* v = root.Find("v");
  const YAMLNode* l = root.Find("l");
  check(v && l);
  auto s = quillery::YAMLAsString(*v);
  check(s && *s == value);
  auto list = quillery::YAMLAsStringList(*l);
  check(list && *list == std::vector<std::string>{value, "x"});
  auto n = quillery::YAMLAsInt(*root.Find("n"));
  check(n && *n == -42);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto fast = quillery::ParseSimpleYAML(in)) {
    auto general = quillery::ParseGeneralYAML(in);
    check(general.has_value());
    check(*fast == *general);
  }

  if (!quillery::ValidUTF8(in)) return 0;  // the writer writes such bytes as U+FFFD
  quillery::YAMLWriter w;
  w.String("v", in);
  w.StringList("l", {in, "x"});
  w.Int("n", -42);
  auto general = quillery::ParseGeneralYAML(w.text());
  check(general.has_value());
  checkReadsBack(*general, in);
  auto fast = quillery::ParseSimpleYAML(w.text());
  check(fast.has_value() || in.find('\n') != std::string::npos);
  if (fast) checkReadsBack(*fast, in);
  return 0;
}
