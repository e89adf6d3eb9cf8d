#include "server/web_files.h"

namespace quillery::server {

std::string_view WebFileData(std::string_view name) {
  for (const auto& f : WebFiles()) {
    if (f.name == name) return f.data;
  }
  return {};
}

}  // namespace quillery::server
