#include "server/web_files.h"

namespace quillery::server {

std::string_view webFileData(std::string_view name) {
  for (const auto& f : webFiles()) {
    if (f.name == name) return f.data;
  }
  return {};
}

std::string pageScript(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto n : names) {
    out.append(webFileData(n));
    out.push_back('\n');
  }
  return out;
}

}  // namespace quillery::server
