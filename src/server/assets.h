// The page scripts a server can serve itself, so the interface works without
// the internet: htmx and the Tailwind browser build, read once at start from
// a folder the user filled from npm.
//
// Looked up in the folder by their plain names, then where `npm install
// --prefix <folder>` puts them:
//   htmx.min.js              node_modules/htmx.org/dist/htmx.min.js
//   tailwindcss-browser.js   node_modules/@tailwindcss/browser/dist/index.global.js
//
// Immutable after Load; safe to read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace quillery::server {

class LocalAssets {
 public:
  LocalAssets() = default;

  // Reads both files from dir. When either is missing or unreadable, logs a
  // warning and gives an empty set; an empty dir gives an empty set quietly.
  static LocalAssets Load(const std::string& dir, Logger& log);

  // Both files are there.
  bool complete() const { return htmx_ && tailwind_; }

  // Answers GET /assets/<name>: the file with its type, a validator and a
  // day's caching, 304 when the browser's copy is current, else 404.
  void Serve(ResponseWriter& w, const Request& r, std::string_view name) const;

 private:
  struct File {
    std::string data;
    std::string etag;
  };
  std::shared_ptr<const File> htmx_;
  std::shared_ptr<const File> tailwind_;
};

}  // namespace quillery::server
