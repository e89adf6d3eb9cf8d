// The reply framing and the handler's side of a reply (response_framing.h).
#include "http/response_framing.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "http/exchange.h"
#include "http/reply.h"

namespace quillery::http {

namespace asio = boost::asio;

namespace {

// Lower-case hex without a prefix, as a chunk size is written: 100000 gives "186a0".
std::string toHex(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<size_t>(len));
}

// Must not be given empty data: its size line would be 0, which ends a chunked body.
std::string chunk(std::string_view data) {
  return Format("%s\r\n", toHex(data.size())) + std::string(data) + "\r\n";
}

}  // namespace

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The thread_local cache needs no lock. The reference stays valid for the thread, but a later call
// on it may rewrite the text.
const std::string& DateValue() {
  thread_local std::time_t last = 0;
  thread_local std::string value;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    value.assign(buf, n);
    last = now;
  }
  return value;
}

std::string CannedReply(int status, std::string_view text) {
  // The line feed is added before the size is taken, so Content-Length counts it: "oops" gives 5.
  std::string body = std::string(text) + "\n";
  return Format(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: %d\r\n"
             "\r\n",
             status, StatusText(status), body.size()) +
         body;
}

ConnWriter::ConnWriter(std::shared_ptr<ReplyChannel> conn, std::shared_ptr<Exchange> ex,
                       const Request& r, bool keep_alive, size_t buffer_limit)
    : conn_(std::move(conn)),
      ex_(std::move(ex)),
      executor_(conn_->executor()),
      head_(r.method == "HEAD"),
      on_io_thread_(r.on_io_thread),
      version_(r.version),
      keep_alive_(keep_alive),
      limit_(buffer_limit) {}

// Fixes the status and headers but sends nothing; commit does that later. The first call wins, and
// a status outside 100 to 999 becomes 500.
void ConnWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;  // later changes to header() have no effect
  // A length that does not parse or is negative is removed and declared_ stays -1, so commit
  // chooses the framing itself.
  if (auto cl = sent_.Get("Content-Length"); !cl.empty()) {
    if (auto n = ParseDecimalInt(TrimSpace(cl)); n && *n >= 0) {
      declared_ = *n;
    } else {
      sent_.Del("Content-Length");
    }
  }
}

Status ConnWriter::Write(std::string_view data) {
  if (ex_->dead.load()) return Fail("http: connection closed");
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return {};
  if (!BodyAllowed(status_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  // A piece that would pass the declared length is refused whole. With 4 declared, "ab" and "cd"
  // are accepted and a further "e" fails.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  // Until commit, the body of a HEAD reply is buffered too, because commit takes the length and
  // type from it; afterwards the bytes are of no use.
  if (head_ && committed_) return {};
  // A piece that fills the buffer goes out with what is buffered, copied
  // once, rather than appended first.
  if (buf_.size() + data.size() >= limit_) return sendBuffered(data, /*wait=*/true);
  buf_.append(data);
  return {};
}

Status ConnWriter::Flush() {
  if (ex_->dead.load()) return Fail("http: connection closed");
  if (!wrote_header_) WriteHeader(200);
  return sendBuffered({}, /*wait=*/true);
}

Status ConnWriter::WriteKept(std::shared_ptr<const void> keep,
                             std::span<const std::string_view> pieces) {
  if (ex_->dead.load()) return Fail("http: connection closed");
  if (!wrote_header_) WriteHeader(200);
  int64_t total = 0;
  for (auto p : pieces) total += static_cast<int64_t>(p.size());
  // Only a whole reply of declared length goes out as it is; anything else
  // takes the buffered way.
  const bool whole = !committed_ && buf_.empty() && !head_ && written_ == 0 && !keep_ &&
                     declared_ >= 0 && total == declared_ && BodyAllowed(status_);
  if (!whole) return ResponseWriter::WriteKept(std::move(keep), pieces);
  written_ = total;
  keep_ = std::move(keep);
  // Copies the views but not the bytes, which keep_ has to hold until the connection is done with
  // them.
  kept_.assign(pieces.begin(), pieces.end());
  return {};
}

// The posted call holds its own shared pointers, so it can run after this writer is gone.
void ConnWriter::SetWriteDeadline(Clock::time_point when) {
  asio::post(executor_, [c = conn_, ex = ex_, when] { c->SetWriteDeadline(ex, when); });
}

// If nothing was committed, the whole body is known and goes out with its headers. Otherwise only
// the buffered rest and, for a chunked reply, the final chunk remain.
void ConnWriter::Finish() {
  if (ex_->dead.load()) return;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    // Has to precede the changes to buf_, whose size and first bytes it reads, and the posting,
    // because it may clear keep_alive_.
    std::string bytes = commit(/*final=*/true, kept_.empty() ? std::string_view() : kept_[0]);
    if (!head_) bytes += buf_;
    buf_.clear();
    if (kept_.empty()) {
      post(std::move(bytes), true, nullptr);
      return;
    }
    asio::post(executor_, [c = conn_, ex = ex_, b = std::move(bytes), p = std::move(kept_),
                           k = std::move(keep_), keep = keep_alive_]() mutable {
      c->SendKept(ex, std::move(b), std::move(p), std::move(k), keep);
    });
    return;
  }
  std::string bytes;
  if (!head_) {
    if (chunked_) {
      // An empty buffer is skipped, as its zero-size chunk would end the body before the
      // terminator below.
      if (!buf_.empty()) bytes += chunk(buf_);
      bytes += "0\r\n\r\n";
    } else {
      bytes += buf_;
    }
  }
  buf_.clear();
  // A reply shorter than it said cannot be followed by another one.
  if (declared_ >= 0 && written_ < declared_) keep_alive_ = false;
  post(std::move(bytes), true, nullptr);
}

void ConnWriter::Abort() {
  asio::post(executor_, [c = conn_, ex = ex_] { c->Abort(ex); });
}

std::string ConnWriter::commit(bool final, std::string_view next) {
  committed_ = true;
  Header& h = sent_;
  const bool has_te = h.Has("Transfer-Encoding");
  const bool body_ok = BodyAllowed(status_);
  // A HEAD reply with an empty buffer gets no length, because the handler may have left the body
  // out and 0 could be wrong for the matching GET.
  if (final && declared_ < 0 && body_ok && !has_te && (!head_ || !buf_.empty())) {
    h.Set("Content-Length", std::to_string(buf_.size()));
  }
  // With no body bytes yet there is nothing to detect from, so a reply flushed before its first
  // write goes out without a type.
  if (!h.Has("Content-Type") && body_ok && !has_te && (!buf_.empty() || !next.empty())) {
    // Detection looks at the first 512 bytes.
    std::string head = buf_.substr(0, 512);
    if (head.size() < 512) head.append(next.substr(0, 512 - head.size()));
    h.Set("Content-Type", DetectContentType(head));
  }
  if (!h.Has("Date")) h.Set("Date", DateValue());
  // More body will follow and its length is unknown, so the client needs another way to find the
  // end: chunks, or the close for HTTP/1.0.
  if (!final && !head_ && body_ok && declared_ < 0) {
    if (version_ >= 11) {
      h.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
  }
  if (!body_ok) h.Del("Transfer-Encoding");
  // Must be settled before the Connection header is set below, and before callers pass keep_alive_
  // on to the connection.
  if (EqualFoldASCII(h.Get("Connection"), "close") || conn_->ShuttingDown()) keep_alive_ = false;
  if (!keep_alive_) {
    h.Set("Connection", "close");
  } else if (version_ < 11) {
    // HTTP/1.0 closes by default, so staying open has to be stated; HTTP/1.1 needs no header for
    // it.
    h.Set("Connection", "keep-alive");
  }
  std::string out =
      Format("HTTP/1.%d %d %s\r\n", version_ >= 11 ? 1 : 0, status_, StatusText(status_));
  out.reserve(out.size() + 256 + (final ? buf_.size() : 0));
  for (const auto& [k, v] : h.fields()) {
    // A value must not end the header block early.
    if (v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Status ConnWriter::sendBuffered(std::string_view extra, bool wait) {
  // Waiting for the client on the I/O thread would stop the thread that
  // does the sending; a reply too large to hold goes to a handler thread.
  if (on_io_thread_ && wait) throw NeedsHandlerThread{};
  std::string bytes;
  // Passes extra along because a large first write arrives with buf_ empty, and the type must then
  // be told from extra.
  if (!committed_) bytes = commit(/*final=*/false, extra);
  const size_t n = buf_.size() + extra.size();
  if (!head_ && n > 0) {
    // The 24 spare bytes cover the chunk framing: up to 16 hex digits and two CRLFs make 20.
    bytes.reserve(bytes.size() + n + 24);
    if (chunked_) {
      bytes += toHex(n);
      bytes += "\r\n";
    }
    bytes += buf_;
    bytes += extra;
    if (chunked_) bytes += "\r\n";
  }
  buf_.clear();
  // Nothing is posted or waited for when the headers are out and no body is pending, as on a
  // repeated Flush.
  if (bytes.empty()) return {};
  auto waiter = wait ? std::make_shared<Waiter>() : nullptr;
  post(std::move(bytes), false, waiter);
  if (waiter && !waiter->Wait()) return Fail("http: connection closed");
  return {};
}

// Passes keep_alive_ as it stands at this call, so a caller must settle it first. A reply that is
// not final is marked as streaming.
void ConnWriter::post(std::string bytes, bool final, std::shared_ptr<Waiter> waiter) {
  asio::post(executor_, [c = conn_, ex = ex_, b = std::move(bytes), final, keep = keep_alive_,
                         waiter = std::move(waiter)]() mutable {
    c->Send(ex, std::move(b), final, keep, /*streaming=*/!final, std::move(waiter));
  });
}

}  // namespace quillery::http
