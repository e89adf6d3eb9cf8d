/*
 * Turns a handler's reply into a gzip, Brotli or plain one on its way to the wrapped writer. The
 * first WriteHeader, or the first body call or flush without one, settles from the headers and the
 * request whether the reply passes straight through or is held. A held body goes out whole in
 * Finish, with its length, unless a Flush or too many copied bytes turn it into a stream
 * compressed piece by piece. Bodies whose keeper is shared elsewhere take their tag and compressed
 * forms from one process-wide store, guarded by a mutex. Finish must come last, after the
 * handler's writes.
 */
#include "http/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "http/response_framing.h"
#include "http/validator.h"

namespace quillery::http {
namespace {

// Levels: per-request bodies are compressed fast, kept ones once and well.
constexpr int kGzipFast = 4;
constexpr int kGzipHigh = 9;
constexpr int kBrotliFast = 4;
constexpr int kBrotliHigh = 10;

// Above this a held body is streamed instead: its entity tag is given up
// rather than keeping the whole reply in memory.
constexpr size_t kHoldLimit = 8 << 20;
// Smaller bodies gain nothing from a coding's framing.
constexpr size_t kMinCompressed = 128;
// Compressed output goes to the connection in pieces of about this size.
constexpr size_t kStreamPiece = 64 << 10;
// A body made for one reply and larger than this is compressed on a handler
// thread, never on the I/O thread.
constexpr size_t kInlineCompressLimit = 16 << 10;

// The weight of one Accept-Encoding element ("gzip;q=0.5"), -1 when malformed.
double weightOf(std::string_view params) {
  // Without a q parameter the weight stays 1; parameters of other names are skipped.
  double q = 1.0;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = TrimSpace(p.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    double whole = v[0] - '0', frac = 0, scale = 0.1;
    if (v.size() > 1) {
      // Five characters allow three decimals: "0.25" gives whole 0 and frac 2 * 0.1 + 5 * 0.01.
      // "1.001" passes here but is refused below for exceeding 1.
      if (v[1] != '.' || v.size() > 5) return -1;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return -1;
        frac += (c - '0') * scale;
        scale /= 10;
      }
    }
    q = whole + frac;
    if (q > 1) return -1;
  }
  return q;
}

// Parameters are dropped and case folded, so "Text/HTML; charset=utf-8" compares as "text/html".
std::string mediaType(std::string_view content_type) {
  return ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

ContentCoding NegotiateCoding(std::string_view accept) {
  // -1 means not named, which must stay distinct from a weight of 0, an explicit refusal.
  double br = -1, gzip = -1, star = -1;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = ToLower(TrimSpace(item.substr(0, semi)));
    double q = weightOf(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    // A malformed weight discards its own element only; the rest of the header still counts.
    if (q < 0) continue;
    if (coding == "br") br = q;
    if (coding == "gzip" || coding == "x-gzip") gzip = std::max(gzip, q);
    if (coding == "*") star = q;
  }
  // "*" fills in only for codings not named: "br;q=0, *" leaves br at 0 and gives gzip 1, so gzip
  // is chosen, while "gzip, *;q=0.5" gives br 0.5 and gzip 1.
  if (br < 0) br = star;
  if (gzip < 0) gzip = star;
  if (br <= 0 && gzip <= 0) return ContentCoding::kIdentity;
  return br >= gzip ? ContentCoding::kBrotli : ContentCoding::kGzip;
}

std::string_view CodingName(ContentCoding c) {
  switch (c) {
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kBrotli:
      return "br";
    default:
      return "";
  }
}

bool CompressibleType(std::string_view content_type) {
  std::string t = mediaType(content_type);
  if (t.starts_with("text/")) return true;
  static const std::string_view kTypes[] = {
      "application/json",       "application/javascript", "application/xml",
      "application/xhtml+xml",  "application/atom+xml",   "application/manifest+json",
      "image/svg+xml",          "application/opensearchdescription+xml"};
  for (auto k : kTypes) {
    if (t == k) return true;
  }
  // The suffixes admit types the list does not name, such as application/ld+json.
  return t.starts_with("application/") && (t.ends_with("+json") || t.ends_with("+xml"));
}

// One compressor with the same Add for both codings. Calls with kProcess and kFlush may alternate
// freely, and a single kFinish ends the data. The constructor takes anything other than kGzip for
// Brotli, so callers must deal with kIdentity first.
class StreamEncoder {
 public:
  enum class Op { kProcess, kFlush, kFinish };

  StreamEncoder(ContentCoding c, bool high) : coding_(c) {
    if (c == ContentCoding::kGzip) {
      // 16 + 15: the gzip wrapper around a 32 KiB window.
      deflateInit2(&z_, high ? kGzipHigh : kGzipFast, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    } else {
      br_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      // Parameters must be set before the first data, as Brotli refuses changes once encoding has
      // begun.
      BrotliEncoderSetParameter(br_, BROTLI_PARAM_QUALITY, high ? kBrotliHigh : kBrotliFast);
      BrotliEncoderSetParameter(br_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    }
  }
  ~StreamEncoder() {
    if (coding_ == ContentCoding::kGzip) {
      deflateEnd(&z_);
    } else if (br_) {
      BrotliEncoderDestroyInstance(br_);
    }
  }
  // The destructor frees the library's state, so a copy would free it twice.
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Compresses in and appends what comes out to *out.
  void Add(std::string_view in, Op op, std::string* out) {
    if (coding_ == ContentCoding::kGzip) {
      addGzip(in, op, out);
    } else {
      addBrotli(in, op, out);
    }
  }

 private:
  void addGzip(std::string_view in, Op op, std::string* out) {
    // kFlush maps to a sync flush, which ends on a byte boundary and lets the client decode
    // everything sent so far, at some cost in ratio.
    const int flush = op == Op::kFinish ? Z_FINISH : op == Op::kFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    // A completely filled buffer may mean more output is waiting, so the loop goes on: 40000 bytes
    // of output take three rounds, 16384, 16384 and 7232.
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      out->append(buf, sizeof buf - z_.avail_out);
      if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) return;
      // Done with this call once the input is taken and zlib had room left.
      if (z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }

  void addBrotli(std::string_view in, Op op, std::string* out) {
    const BrotliEncoderOperation bop = op == Op::kFinish  ? BROTLI_OPERATION_FINISH
                                       : op == Op::kFlush ? BROTLI_OPERATION_FLUSH
                                                          : BROTLI_OPERATION_PROCESS;
    size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    while (true) {
      // With no output space offered, Brotli keeps the output in its own buffer, from which
      // BrotliEncoderTakeOutput hands it over below.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(br_, bop, &avail_in, &next_in, &avail_out, nullptr,
                                       nullptr)) {
        return;
      }
      size_t n = 0;
      const uint8_t* o = BrotliEncoderTakeOutput(br_, &n);
      // Copied at once, because the pointer is valid only until the next call on the encoder.
      if (n) out->append(reinterpret_cast<const char*>(o), n);
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(br_)) {
        // For kFinish, taken input and drained output are not enough: the stream's end must have
        // been written too.
        if (op != Op::kFinish || BrotliEncoderIsFinished(br_)) return;
      }
    }
  }

  ContentCoding coding_;
  z_stream z_{};
  BrotliEncoderState* br_ = nullptr;
};

// Identity simply joins the pieces. Otherwise one encoder runs across all of them, so the result
// is a single stream however the body was split.
std::string CompressBytes(ContentCoding c, std::span<const std::string_view> pieces, bool high) {
  std::string out;
  if (c == ContentCoding::kIdentity) {
    for (auto p : pieces) out.append(p);
    return out;
  }
  StreamEncoder enc(c, high);
  for (auto p : pieces) enc.Add(p, StreamEncoder::Op::kProcess, &out);
  // The empty finishing call writes the stream's trailer; without it the client would see a
  // truncated body.
  enc.Add({}, StreamEncoder::Op::kFinish, &out);
  return out;
}

namespace {

// The entity tag and compressed forms of one kept body, made once each.
struct KeptForms {
  // Weak, so that the store never prolongs the life of a keeper.
  std::weak_ptr<const void> owner;
  std::once_flag etag_once, gzip_once, br_once;
  std::string etag, gzip, br;
  // Set once gzip or br is made; until then a request on the I/O thread
  // leaves the making to a handler thread.
  std::atomic<bool> gzip_made{false}, br_made{false};
};

// Kept bodies by their keeper and pieces. An entry lives while its keeper
// does; the weak reference tells a keeper apart from a later object at the
// same address.
class KeptStore {
 public:
  std::shared_ptr<KeptForms> Find(const std::shared_ptr<const void>& keep,
                                  std::span<const std::string_view> pieces) {
    // The pieces belong to the key because one keeper may hold several bodies; they are told apart
    // by first address, total size and count, without reading the bytes.
    Key k{keep.get(), pieces.empty() ? nullptr : pieces[0].data(), total(pieces), pieces.size()};
    std::lock_guard<std::mutex> l(mu_);
    auto it = map_.find(k);
    if (it != map_.end()) {
      const auto& o = it->second->owner;
      // Neither ordering before the other means both share one control block, hence the same
      // keeper and not merely the same address. A stale entry is replaced.
      if (!o.expired() && !o.owner_before(keep) && !keep.owner_before(o)) return it->second;
      map_.erase(it);
    }
    // Dead entries are swept only when the map has grown to the threshold, which is then twice
    // what survived: 100 live entries put the next sweep at 200. This keeps the cost of scanning
    // the map small per insertion.
    if (map_.size() >= sweep_at_) {
      std::erase_if(map_, [](const auto& e) { return e.second->owner.expired(); });
      sweep_at_ = std::max<size_t>(64, map_.size() * 2);
    }
    auto forms = std::make_shared<KeptForms>();
    forms->owner = keep;
    map_.emplace(k, forms);
    return forms;
  }

 private:
  struct Key {
    const void* keeper;
    const char* first;
    size_t size;
    size_t count;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h = std::hash<const void*>()(k.keeper);
      h = h * 31 + std::hash<const void*>()(k.first);
      return h * 31 + k.size * 7 + k.count;
    }
  };
  static size_t total(std::span<const std::string_view> pieces) {
    size_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }

  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<KeptForms>, KeyHash> map_;
  size_t sweep_at_ = 64;
};

KeptStore& keptStore() {
  static KeptStore* store = new KeptStore();  // lives to the end of the process
  return *store;
}

// The automatic entity tag of a body: weak, as its gzip, Brotli and plain
// forms all carry it.
std::string bodyETag(std::span<const std::string_view> pieces) {
  // The hash is carried from piece to piece, so the tag depends on the bytes and not on how they
  // were split.
  uint64_t h = kFNVOffset;
  for (auto p : pieces) h = FNV1a(p, h);
  return EntityTag(Hex64(h), /*weak=*/true);
}

// A strong tag turned weak: the compressed form is not the same bytes.
std::string weakened(std::string_view etag) {
  if (etag.empty() || etag.starts_with("W/")) return std::string(etag);
  return "W/" + std::string(etag);
}

// Adds name to Vary unless it or "*" is already there, ignoring case. Several Vary lines are
// merged into one, so "Origin" becomes "Origin, Accept-Encoding".
void addVary(Header& h, std::string_view name) {
  for (const auto& v : h.Values("Vary")) {
    for (std::string_view rest = v; !rest.empty();) {
      size_t comma = rest.find(',');
      if (EqualFoldASCII(TrimSpace(rest.substr(0, comma)), name)) return;
      if (TrimSpace(rest.substr(0, comma)) == "*") return;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::string all;
  for (const auto& v : h.Values("Vary")) all += (all.empty() ? "" : ", ") + v;
  h.Set("Vary", all.empty() ? std::string(name) : all + ", " + std::string(name));
}

}  // namespace

// Both arguments are held by reference and must outlive the writer.
CompressingWriter::CompressingWriter(ResponseWriter& inner, const Request& r)
    : inner_(inner), req_(r) {}

// Defined here, where StreamEncoder is a complete type, as the unique_ptr needs to delete it.
CompressingWriter::~CompressingWriter() = default;

void CompressingWriter::WriteHeader(int status) {
  // The first call decides; later ones are ignored.
  if (mode_ != Mode::kUndecided) return;
  status_ = status;
  Header& h = inner_.header();
  const bool text = BodyAllowed(status) && !h.Has("Content-Encoding") &&
                    !h.Has("Transfer-Encoding") && CompressibleType(h.Get("Content-Type"));
  // Set even when this client gets the plain form, since a cache must not hand that reply to a
  // client with another Accept-Encoding. A 304 has no body but stands for a reply that varies.
  if (text || status == 304) addVary(h, "Accept-Encoding");
  if (text) coding_ = NegotiateCoding(req_.header.Get("Accept-Encoding"));
  // A handler's own ETag or Last-Modified takes precedence over the automatic tag.
  auto_etag_ = text && status == 200 && (req_.method == "GET" || req_.method == "HEAD") &&
               !h.Has("ETag") && !h.Has("Last-Modified");
  // An automatic tag needs the whole body before the headers go out, so such a reply is held even
  // when it will be sent uncompressed.
  if (!auto_etag_ && coding_ == ContentCoding::kIdentity) {
    mode_ = Mode::kPass;
    inner_.WriteHeader(status);
    return;
  }
  mode_ = Mode::kHold;
}

Status CompressingWriter::Write(std::string_view data) {
  if (mode_ == Mode::kUndecided) WriteHeader(200);
  switch (mode_) {
    case Mode::kPass:
      return inner_.Write(data);
    case Mode::kStream:
      return writeEncoded(data);
    default:
      break;
  }
  if (!kept_.empty()) {
    // Pieces held before: copied now, as more follows them.
    for (auto p : kept_) held_.append(p);
    kept_.clear();
    // From here the body counts as made for this reply alone, and Finish will not look it up in
    // the store.
    keep_.reset();
  }
  held_.append(data);
  // Only copied bytes count against the limit; pieces held for a keeper cost no copy.
  if (held_.size() > kHoldLimit) return startStreaming();
  return {};
}

Status CompressingWriter::WriteKept(std::shared_ptr<const void> keep,
                                    std::span<const std::string_view> pieces) {
  if (mode_ == Mode::kUndecided) WriteHeader(200);
  if (mode_ == Mode::kPass) return inner_.WriteKept(std::move(keep), pieces);
  // Only the first body of a held reply can stay uncopied, as kept_ and held_ are never both
  // filled. Anything later takes the base class's way.
  if (mode_ == Mode::kHold && held_.empty() && kept_.empty()) {
    keep_ = std::move(keep);
    kept_.assign(pieces.begin(), pieces.end());
    return {};
  }
  return ResponseWriter::WriteKept(std::move(keep), pieces);
}

Status CompressingWriter::Flush() {
  if (mode_ == Mode::kUndecided) WriteHeader(200);
  if (mode_ == Mode::kHold) {
    // A flush cannot wait for the whole body, so holding ends here.
    if (auto st = startStreaming(); !st) return st;
  }
  if (mode_ == Mode::kStream && encoder_) {
    // Compressed bytes not yet sent go first, with the flushed ones appended, to keep the stream
    // in order.
    std::string out = std::move(held_);
    held_.clear();
    encoder_->Add({}, StreamEncoder::Op::kFlush, &out);
    if (auto st = inner_.Write(out); !st) return st;
  }
  return inner_.Flush();
}

Status CompressingWriter::startStreaming() {
  Header& h = inner_.header();
  // The headers leave before the body is complete, so no tag can be computed from it.
  auto_etag_ = false;
  std::string held;
  if (!kept_.empty()) {
    for (auto p : kept_) held.append(p);
    kept_.clear();
    keep_.reset();
  } else {
    held = std::move(held_);
  }
  // A moved-from string has an unspecified value, and held_ must be empty before it is used again.
  held_.clear();
  // A reply held only for its tag needs no encoder and passes through from now on.
  if (coding_ == ContentCoding::kIdentity) {
    mode_ = Mode::kPass;
    inner_.WriteHeader(status_);
    return held.empty() ? Status{} : inner_.Write(held);
  }
  mode_ = Mode::kStream;
  held_.clear();
  // The compressed length is unknown until the end, and the handler's value counted plain bytes.
  h.Del("Content-Length");
  h.Set("Content-Encoding", CodingName(coding_));
  if (h.Has("ETag")) h.Set("ETag", weakened(h.Get("ETag")));
  inner_.WriteHeader(status_);
  encoder_ = std::make_unique<StreamEncoder>(coding_, /*high=*/false);
  return writeEncoded(held);
}

// held_ gathers compressed output until a piece is worth sending.
Status CompressingWriter::writeEncoded(std::string_view data) {
  // While streaming, held_ contains compressed output, whereas in kHold it contains the plain
  // body.
  encoder_->Add(data, StreamEncoder::Op::kProcess, &held_);
  if (held_.size() < kStreamPiece) return {};
  Status st = inner_.Write(held_);
  held_.clear();
  return st;
}

void CompressingWriter::Finish() {
  if (mode_ == Mode::kUndecided) WriteHeader(200);
  if (mode_ == Mode::kPass) return;
  if (mode_ == Mode::kStream) {
    std::string out = std::move(held_);
    // Brings out what the encoder still holds along with the stream's trailer.
    encoder_->Add({}, StreamEncoder::Op::kFinish, &out);
    (void)inner_.Write(out);
    return;
  }
  Header& h = inner_.header();
  // This view and pieces point into held_, which must not change while they are in use.
  std::string_view one = held_;
  std::span<const std::string_view> pieces =
      kept_.empty() ? std::span<const std::string_view>(&one, 1) : std::span(kept_);
  // A body kept elsewhere too is compressed once and its forms kept with it;
  // one made for this reply alone is compressed here, fast.
  std::shared_ptr<KeptForms> forms;
  // The writer itself owns one reference, so a count above 1 shows that someone else keeps the
  // body and may send it again.
  if (keep_ && keep_.use_count() > 1) forms = keptStore().Find(keep_, pieces);

  if (auto_etag_) {
    std::string etag;
    if (forms) {
      // Concurrent replies with the same body wait for the first to hash it, then share the tag.
      std::call_once(forms->etag_once, [&] { forms->etag = bodyETag(pieces); });
      etag = forms->etag;
    } else {
      etag = bodyETag(pieces);
    }
    // Checked before any compression, so a matching copy costs no more than the hash. When it
    // returns true the reply is settled and nothing more may be sent.
    if (NotModified(inner_, req_, Validator{etag, std::nullopt})) return;
  }
  size_t size = 0;
  for (auto p : pieces) size += p.size();
  // A body of 127 bytes goes out plain even if the client accepts a coding.
  if (coding_ == ContentCoding::kIdentity || size < kMinCompressed) {
    h.Set("Content-Length", std::to_string(size));
    inner_.WriteHeader(status_);
    if (kept_.empty()) {
      // The body moves into shared ownership so that it can outlive this writer. The move may
      // change its address, so a new view is taken and pieces is not used again.
      auto body = std::make_shared<const std::string>(std::move(held_));
      std::string_view v = *body;
      (void)inner_.WriteKept(body, std::span<const std::string_view>(&v, 1));
    } else {
      (void)inner_.WriteKept(keep_, pieces);
    }
    return;
  }
  std::shared_ptr<const void> owner;
  std::string_view coded;
  if (forms) {
    std::once_flag& once = coding_ == ContentCoding::kGzip ? forms->gzip_once : forms->br_once;
    std::string& slot = coding_ == ContentCoding::kGzip ? forms->gzip : forms->br;
    std::atomic<bool>& made = coding_ == ContentCoding::kGzip ? forms->gzip_made : forms->br_made;
    // Asked before the status is sent, while the reply can still be left to another thread. The
    // acquire load pairs with the release store below: seeing true means the slot is filled.
    if (!made.load(std::memory_order_acquire)) RequireHandlerThread(req_);
    std::call_once(once, [&] {
      slot = CompressBytes(coding_, pieces, /*high=*/true);
      made.store(true, std::memory_order_release);
    });
    // Owning the forms keeps the coded bytes alive even if the store drops the entry while they
    // are being sent.
    owner = forms;
    coded = slot;
  } else {
    // Small bodies, up to 16 KiB, are compressed on whichever thread runs this.
    if (size > kInlineCompressLimit) RequireHandlerThread(req_);
    auto body = std::make_shared<const std::string>(CompressBytes(coding_, pieces, false));
    coded = *body;
    owner = body;
  }
  h.Set("Content-Encoding", CodingName(coding_));
  // Replaces any length the handler set, which would count the plain bytes.
  h.Set("Content-Length", std::to_string(coded.size()));
  if (h.Has("ETag")) h.Set("ETag", weakened(h.Get("ETag")));
  inner_.WriteHeader(status_);
  (void)inner_.WriteKept(std::move(owner), std::span<const std::string_view>(&coded, 1));
}

}  // namespace quillery::http
