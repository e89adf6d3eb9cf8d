// The page templates, browser scripts and styles under web/, compiled into
// the program at build time. The table is built once and only read.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::server {

struct WebFile {
  std::string_view name;  // the path under web/, as "templates/home.tpl"
  std::string_view data;
};

const std::vector<WebFile>& WebFiles();

// The file's content; empty when there is no such file.
std::string_view WebFileData(std::string_view name);

// A page's script: the named browser scripts, in order, as one text.
std::string PageScript(std::initializer_list<std::string_view> names);

}  // namespace quillery::server
