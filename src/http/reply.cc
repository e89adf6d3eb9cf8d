/*
 * Builds error and JSON replies, reads JSON bodies and guesses a content type from the first bytes
 * of a body. The plain-text helpers end in ReplyError and the JSON ones in WriteJSON; both set the
 * Content-Type, then the status, then write the body with a newline at its end. They discard the
 * result of that write, so a caller does not learn that it failed. The rest works on its arguments
 * alone and touches no response.
 */
#include "http/reply.h"

#include <sstream>

#include "base/text.h"

namespace quillery::http {

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A Content-Length set for the intended reply would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from treating the error text as HTML.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

// Content-Type and status are left to WriteJSON; the header changes here come before that call
// because it also writes the status and body.
void ReplyJSONError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("X-Content-Type-Options", "nosniff");
  WriteJSON(w, status, Json{{"error", std::string(text)}});
}

// The cause goes to the log alone: with what as "save page", the client sees "failed to save page"
// and status 500.
void ReplyFailure(ResponseWriter& w, const Logger& log, std::string_view what,
                  std::string_view cause) {
  std::string text = "failed to " + std::string(what);
  log.Error(text, {{"err", std::string(cause)}});
  ReplyError(w, text, 500);
}

void NotFound(ResponseWriter& w) { ReplyError(w, "404 page not found", 404); }

Handler NotFoundHandler() {
  return [](ResponseWriter& w, const Request&) { NotFound(w); };
}

// A Content-Length the caller has set is left in place, so it must match the encoded text plus its
// newline.
void WriteJSON(ResponseWriter& w, int status, const Json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = EncodeJSON(value);
  body.push_back('\n');
  (void)w.Write(body);
}

Result<Json> DecodeJSONBody(std::string_view body) {
  // A stream read stops after the first value, as a JSON decoder over a
  // request body does; anything after it is left unread.
  std::istringstream in{std::string(body)};
  Json value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return Fail(std::string("decode JSON body: ") + e.what());
  }
  return value;
}

namespace {

bool isWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Whether data starts with the tag (compared without regard to ASCII case)
// followed by a blank or '>'.
bool startsWithTag(std::string_view data, std::string_view tag) {
  // One byte past the tag must exist, as it is read below; data that ends right after "<html" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  if (!EqualFoldASCII(data.substr(0, tag.size()), tag)) return false;
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

}  // namespace

// The first match wins: fixed signatures, WAVE, HTML tags, XML, then a scan for binary bytes.
// Signatures must precede the scan, since PNG's own contains 0x1A and would otherwise count as
// binary. Empty data matches nothing and ends as text/plain.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  struct Signature {
    std::string_view prefix;
    const char* type;
  };
  // The Ogg entry gives its length because a string_view made from the literal alone would stop at
  // the zero byte.
  static const Signature kExact[] = {
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"%PDF-", "application/pdf"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  };
  for (const auto& s : kExact) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are not compared.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  size_t i = 0;
  while (i < data.size() && isWhite(static_cast<unsigned char>(data[i]))) ++i;
  std::string_view rest = data.substr(i);
  static const std::string_view kTags[] = {"<!DOCTYPE HTML",
                                           "<HTML",
                                           "<HEAD",
                                           "<SCRIPT",
                                           "<IFRAME",
                                           "<H1",
                                           "<DIV",
                                           "<FONT",
                                           "<TABLE",
                                           "<A",
                                           "<STYLE",
                                           "<TITLE",
                                           "<B",
                                           "<BODY",
                                           "<BR",
                                           "<P",
                                           "<!--"};
  // The byte after the tag decides: "<br>" fails "<B" and matches "<BR".
  for (auto tag : kTags) {
    if (startsWithTag(rest, tag)) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // pass c <= 0x08 and count as binary. Tab, line feed, form feed, carriage return and escape are
  // let through.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The views point at string literals, so they stay valid. A code not listed, such as 418, gives an
// empty string.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace quillery::http
