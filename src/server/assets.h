// The files the pages load — the compiled stylesheet, htmx and the app's
// icons — served by this server under addresses that carry a hash of their content
// ("/assets/styles.3f9a0c1d2e4b5a67.css"). A browser may keep such a file
// for a year without asking again: a build that changes it changes its
// address.
//
// Both are compiled into the program. When the assets folder
// (SCRAPER_ASSETS_DIR) holds an htmx build, that one is served instead, so
// htmx can be swapped without a rebuild; it is looked up as `htmx.min.js`,
// then where `npm install --prefix <folder> htmx.org` puts it
// (node_modules/htmx.org/dist/htmx.min.js).
//
// Immutable after Load; safe to read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;

class StaticAssets {
 public:
  StaticAssets() = default;

  // The compiled-in files, with htmx from dir when it has one (an empty dir
  // is not looked at). A folder without htmx is logged and not used.
  static StaticAssets Load(const std::string& dir, Logger& log);

  // The address of a file by its plain name ("styles.css", "htmx.min.js"),
  // as "/assets/<hashed name>"; empty for an unknown name.
  std::string Path(std::string_view plain) const;

  // The markup the document head loads them with: the stylesheet, htmx,
  // and the web-app manifest and icon that let a phone install the reader
  // to its home screen.
  std::string HeadMarkup() const;

  // Answers GET /assets/<name> for a hashed name: the file with its type, a
  // validator and a year's caching marked immutable, 304 when the browser's
  // copy is current; 404 for any other name.
  void Serve(ResponseWriter& w, const Request& r, std::string_view name) const;

  // Answers GET /manifest.webmanifest: the web-app manifest (name, colours,
  // start page, icons at their hashed addresses), revalidated on every use.
  void ServeManifest(ResponseWriter& w, const Request& r) const;

 private:
  struct File {
    std::string plain;   // "styles.css"
    std::string hashed;  // "styles.<hash>.css"
    std::string type;    // its Content-Type
    std::string etag;
    std::shared_ptr<const std::string> data;
  };
  void add(std::string plain, std::string type, std::string data);

  std::vector<std::shared_ptr<const File>> files_;
  std::shared_ptr<const std::string> manifest_;
};

// A strong validator of the bytes: "\"<16 hex digits>\"" of a 64-bit hash.
std::string ContentETag(std::string_view data);

}  // namespace quillery::server
