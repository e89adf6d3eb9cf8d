/*
 * Turns the raw target, headers and body of a request into path, query and form values.
 * ParseTarget has to run before ParseForm, which appends the query values ParseTarget stored.
 * ParseForm chooses a body decoder by Content-Type, and the same header splitter reads each
 * multipart part's Content-Disposition. Malformed multipart input ends the parse quietly and keeps
 * the fields added so far, while a path that cannot be decoded makes ParseTarget return false.
 */
#include "http/request.h"

#include "base/text.h"
#include "base/url.h"

namespace quillery::http {

namespace {

// "multipart/form-data; boundary=x" -> "multipart/form-data" and its
// parameters, names lower-cased; quoted values are unquoted.
std::string mediaType(std::string_view value,
                      std::vector<std::pair<std::string, std::string>>* params) {
  // Without a ';' semi is npos, so substr takes the whole value and the loop is skipped.
  size_t semi = value.find(';');
  std::string type = ToLower(TrimSpace(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = ToLower(TrimSpace(value.substr(0, eq)));
    std::string_view rest = TrimSpace(value.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next byte literal, so an escaped quote does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      // An unterminated quote leaves i at rest.size(), and the min keeps substr from throwing
      // out_of_range. The search for ';' resumes after the closing quote, so one inside the quotes
      // is skipped.
      rest = rest.substr(std::min(i + 1, rest.size()));
      semi = rest.find(';');
      value = rest;
    } else {
      semi = rest.find(';');
      v = std::string(TrimSpace(rest.substr(0, semi)));
      value = rest;
    }
    params->emplace_back(std::move(name), std::move(v));
  }
  return type;
}

std::string param(const std::vector<std::pair<std::string, std::string>>& params,
                  std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// Adds the non-file fields of a multipart body. Stops at the first malformed part.
void parseMultipart(std::string_view body, const std::string& boundary, Values* out) {
  if (boundary.empty()) return;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;  // the closing delimiter
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return;
    size_t head_end = body.find("\r\n\r\n", line_end);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(line_end + 2, head_end - line_end - 2);
    size_t content = head_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // it out of the value. A part with no delimiter after it is dropped.
    size_t next = body.find("\r\n" + delim, content);
    if (next == std::string_view::npos) return;
    std::string name;
    bool file = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!EqualFoldASCII(TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
      std::vector<std::pair<std::string, std::string>> params;
      std::string disposition = mediaType(line.substr(colon + 1), &params);
      if (disposition != "form-data") continue;
      name = param(params, "name");
      for (const auto& p : params) file = file || p.first == "filename";
    }
    if (!name.empty() && !file) out->Add(name, std::string(body.substr(content, next - content)));
    // Steps over the CRLF to the delimiter itself, which the top of the loop then skips.
    pos = next + 2;
  }
}

}  // namespace

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

bool ParseTarget(Request* r) {
  std::string_view t = r->target;
  if (!t.starts_with("/")) {
    // An absolute target, as sent to proxies: drop the scheme and host.
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t start = t.find_first_of("/?", scheme + 3);
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
  }
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  r->raw_path = raw_path.empty() ? "/" : std::string(raw_path);
  r->raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // Unescaping comes after the split at '?', so an escaped %3F stays in the path.
  auto path = Unescape(r->raw_path);
  if (!path) return false;
  r->path = std::move(*path);
  r->query = ParseQuery(r->raw_query);
  return true;
}

void ParseForm(Request* r) {
  Values form;
  std::vector<std::pair<std::string, std::string>> params;
  std::string type = mediaType(r->header.Get("Content-Type"), &params);
  if (r->method == "POST" || r->method == "PUT" || r->method == "PATCH") {
    if (type == "application/x-www-form-urlencoded") {
      form = ParseQuery(r->body);
    } else if (type == "multipart/form-data") {
      parseMultipart(r->body, param(params, "boundary"), &form);
    }
  }
  for (const auto& [k, v] : r->query.pairs()) form.Add(k, v);
  // Replaces the old form whole, so a second call does not add values twice.
  r->form = std::move(form);
}

}  // namespace quillery::http
