// The content document of one chapter (chapterDocument, declared in epub.h):
// the chapter file's Markdown after its heading line, rendered by the
// reader's renderer in its XHTML form, with what an EPUB may not refer to
// (images, links other than web and mail ones) reduced to text. Pure
// functions; thread-safe.
#include "base/text.h"
#include "export/epub.h"
#include "export/epub_documents.h"
#include "markdown/markdown.h"
#include "export/xml.h"

namespace quillery::exports {

namespace {

using epub_internal::kXHTMLEnd;
using epub_internal::WebLink;
using epub_internal::XhtmlStart;

bool keptLink(std::string_view href) {
  return WebLink(href) || ToLower(href.substr(0, 7)) == "mailto:";
}

// Rendered XHTML with images reduced to their alternative text and links that
// are not http(s) or mailto addresses to their text. The renderer's markup is
// regular: attribute values are escaped, so '"' ends them, and links do not
// nest.
std::string epubSafe(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool span_open = false;
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    std::string_view rest = html.substr(lt);
    if (rest.starts_with("<img ")) {
      size_t end = rest.find("/>");
      size_t alt = rest.find(" alt=\"");
      if (end == std::string_view::npos) end = rest.size() - 2;
      if (alt != std::string_view::npos && alt < end) {
        size_t from = alt + 6;
        size_t to = rest.find('"', from);
        if (to != std::string_view::npos && to <= end) out.append(rest.substr(from, to - from));
      }
      i = lt + end + 2;
      continue;
    }
    if (rest.starts_with("<a href=\"")) {
      size_t q = rest.find('"', 9);
      size_t end = rest.find('>', q == std::string_view::npos ? 9 : q);
      if (q != std::string_view::npos && end != std::string_view::npos &&
          !keptLink(rest.substr(9, q - 9))) {
        out += "<span>";
        span_open = true;
        i = lt + end + 1;
        continue;
      }
    }
    if (span_open && rest.starts_with("</a>")) {
      out += "</span>";
      span_open = false;
      i = lt + 4;
      continue;
    }
    out.push_back('<');
    i = lt + 1;
  }
  return out;
}

// The file's Markdown after its first heading line.
std::string_view chapterBody(std::string_view file) {
  std::string_view rest = file;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view after =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view t = TrimSpace(line);
    if (t.empty()) {
      rest = after;
      continue;
    }
    if (t == "#" || t.starts_with("# ")) return after;
    return rest;
  }
  return rest;
}

}  // namespace

Result<std::string> ChapterDocument(std::string_view title, std::string_view file,
                                    std::string_view lang) {
  std::string html;
  if (auto st = markdown::MdXHTML().Convert(chapterBody(file), &html); !st) return Fail(st.error());
  std::string o = XhtmlStart(title, "../style.css", lang);
  o += "<section epub:type=\"chapter\" role=\"doc-chapter\">\n<h1>" + XmlEscape(title) +
       "</h1>\n";
  o += epubSafe(html);
  o += "</section>\n";
  o += kXHTMLEnd;
  return o;
}

}  // namespace quillery::exports
