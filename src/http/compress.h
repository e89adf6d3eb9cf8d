// Compressed replies: gzip and Brotli, chosen by the request's
// Accept-Encoding, for every text reply (pages, fragments, JSON, feeds,
// scripts, styles).
//
// CompressingWriter sits between the router and the connection's writer.
// A reply whose type is text and that carries no Content-Encoding of its
// own gets "Vary: Accept-Encoding" and, when the client accepts one, the
// preferred coding (Brotli over gzip at equal weight). A 200 reply to GET or
// HEAD that names no validator of its own gets an entity tag of its bytes
// and is answered 304 when the client's copy matches, so every page and
// fragment revalidates without a handler doing anything.
//
// Bodies built for one request are compressed at a fast level. Bodies a
// handler keeps and sends many times (WriteKept with the same keeper: the
// home page, drawers, assets) are compressed once, at a high level, and
// their compressed forms are kept for as long as the keeper lives. A reply
// is never compressed twice nor for a client that did not ask.
//
// One CompressingWriter belongs to one handler call and is not thread-safe;
// the store of kept compressed bodies behind it is.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace quillery::http {

enum class ContentCoding { kIdentity, kGzip, kBrotli };

// The coding to answer with: the acceptable one of br and gzip with the
// higher weight, br on a tie; identity when neither is acceptable (absent,
// q=0, or an empty header). "*" stands for any coding not named.
ContentCoding NegotiateCoding(std::string_view accept_encoding);

// "gzip", "br", or "" for identity.
std::string_view CodingName(ContentCoding c);

// Whether a reply of this Content-Type is text worth compressing: text/*,
// JSON, XML (Atom, OPDS), JavaScript, SVG and the web-app manifest.
bool CompressibleType(std::string_view content_type);

// The bytes in the coding. high: the best ratio (for bodies kept and sent
// many times) rather than speed.
std::string CompressBytes(ContentCoding c, std::span<const std::string_view> pieces, bool high);

// One coding's incremental compressor (compress.cc).
class StreamEncoder;

class CompressingWriter : public ResponseWriter {
 public:
  CompressingWriter(ResponseWriter& inner, const Request& r);
  ~CompressingWriter() override;

  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteKept(std::shared_ptr<const void> keep,
                   std::span<const std::string_view> pieces) override;
  void SetWriteDeadline(Clock::time_point deadline) override { inner_.SetWriteDeadline(deadline); }

  // The handler has returned: sends what is held. Not called when the
  // handler threw, so an abandoned reply is never completed.
  void Finish();

 private:
  enum class Mode { kUndecided, kPass, kHold, kStream };

  // Sends the held reply's status and headers and turns to streaming.
  Status startStreaming();
  Status writeEncoded(std::string_view data);

  ResponseWriter& inner_;
  const Request& req_;
  Mode mode_ = Mode::kUndecided;
  int status_ = 200;
  ContentCoding coding_ = ContentCoding::kIdentity;
  bool auto_etag_ = false;
  // What a held reply holds: pieces a keeper keeps, or bytes copied here.
  std::shared_ptr<const void> keep_;
  std::vector<std::string_view> kept_;
  std::string held_;
  std::unique_ptr<StreamEncoder> encoder_;
};

}  // namespace quillery::http
