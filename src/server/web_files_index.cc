/*
 * Finds embedded files by exact name with a linear scan and joins scripts, where an unknown name
 * adds just an empty line.
 */
#include "server/web_files.h"

namespace quillery::server {

std::string_view WebFileData(std::string_view name) {
  for (const auto& f : WebFiles()) {
    if (f.name == name) return f.data;
  }
  return {};
}

std::string PageScript(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto n : names) {
    out.append(WebFileData(n));
    // Keeps a script that ends without a newline, perhaps in a // comment, from swallowing the
    // next one's first line.
    out.push_back('\n');
  }
  return out;
}

}  // namespace quillery::server
