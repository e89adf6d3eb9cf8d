// Compressed replies and conditional requests: coding negotiation and the
// compressing writer over a recording writer.
#include "http/compress.h"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/format.h"
#include "http/test_decode.h"
#include "http/validator.h"

namespace quillery::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Decode;
using testing::Gunzip;
using testing::Unbrotli;

// Each row pairs one Accept-Encoding value with the coding it must yield. A coding without a
// weight counts as 1, the highest weight wins, q=0 rules a coding out, and "*" stands for the
// codings not named. In "*;q=0.1, gzip;q=0.2" brotli gets 0.1 from the star and loses to gzip; in
// "br;q=0, *" brotli is refused by name, so the star can only give gzip.
TEST(NegotiateCodingTest, PicksByWeightWithBrotliOnATie) {
  struct Case {
    const char* accept;
    ContentCoding want;
  } cases[] = {
      {"", ContentCoding::kIdentity},
      {"identity", ContentCoding::kIdentity},
      {"gzip", ContentCoding::kGzip},
      {"GZIP", ContentCoding::kGzip},
      {"x-gzip", ContentCoding::kGzip},
      {"br", ContentCoding::kBrotli},
      {"gzip, deflate, br, zstd", ContentCoding::kBrotli},
      {"gzip;q=1.0, br;q=0.5", ContentCoding::kGzip},
      {"br;q=0, gzip", ContentCoding::kGzip},
      {"gzip;q=0", ContentCoding::kIdentity},
      {"gzip;q=0.000, br;q=0", ContentCoding::kIdentity},
      {"*", ContentCoding::kBrotli},
      {"*;q=0.1, gzip;q=0.2", ContentCoding::kGzip},
      {"*;q=0", ContentCoding::kIdentity},
      {"br;q=0, *", ContentCoding::kGzip},
      {"deflate", ContentCoding::kIdentity},
      {"gzip;q=2", ContentCoding::kIdentity},      // not a weight: ignored
      {"gzip;q=abc, br", ContentCoding::kBrotli},  // the malformed element alone
      {" gzip ; q=0.8 ,br ; q=0.9", ContentCoding::kBrotli},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateCoding(c.accept), c.want) << c.accept;
  }
}

// Matching ignores case and parameters after the semicolon, and takes structured types such as
// application/atom+xml by their suffix. A reply with no type counts as binary.
TEST(CompressibleTypeTest, TextYesBinaryNo) {
  for (const char* t : {"text/html; charset=utf-8", "text/css", "TEXT/PLAIN", "application/json",
                        "application/atom+xml;profile=opds-catalog;kind=acquisition",
                        "text/javascript; charset=utf-8", "application/manifest+json",
                        "image/svg+xml", "application/opensearchdescription+xml"}) {
    EXPECT_TRUE(CompressibleType(t)) << t;
  }
  for (const char* t : {"", "application/epub+zip", "audio/mpeg", "image/jpeg", "image/png",
                        "application/octet-stream", "application/zip"}) {
    EXPECT_FALSE(CompressibleType(t)) << t;
  }
}

// Both codings round-trip bodies of every size, from nothing to several
// times the encoder's buffers, at both levels.
TEST(CompressBytesTest, RoundTrips) {
  std::string big;
  // Stops at the first line that takes the text past 300000 bytes. The near-identical lines
  // compress well, which the size check at the end of this test depends on.
  for (int i = 0; big.size() < 300000; ++i) big += Format("<p>line %d of the chapter</p>\n", i);
  std::string random(70000, '\0');
  uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run, and the unsigned arithmetic wraps without
  // undefined behaviour. The top byte is taken because the low bits of such a generator repeat
  // after short cycles. The result hardly compresses, unlike the text above.
  for (auto& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (const std::string& body : {std::string(), std::string("a"), big, random}) {
    // Splitting shows that pieces are joined into one stream. For "a" the halves are an empty
    // piece and "a" (1 / 2 is 0), and for the empty body both are empty, so empty pieces must be
    // accepted.
    const std::string_view halves[] = {std::string_view(body).substr(0, body.size() / 2),
                                       std::string_view(body).substr(body.size() / 2)};
    for (bool high : {false, true}) {
      // Compared inside EXPECT_TRUE, so a failure prints the body's size and not its several
      // hundred thousand bytes.
      EXPECT_TRUE(Gunzip(CompressBytes(ContentCoding::kGzip, halves, high)) == body) << body.size();
      EXPECT_TRUE(Unbrotli(CompressBytes(ContentCoding::kBrotli, halves, high)) == body)
          << body.size();
    }
  }
  const std::string_view whole = big;
  // A round trip would also pass if the bytes were merely stored; this bound, about 75000 bytes
  // here, demands real compression.
  EXPECT_LT(CompressBytes(ContentCoding::kGzip, std::span(&whole, 1), false).size(),
            big.size() / 4);
}

// A ResponseWriter that records what reaches the connection.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return headers; }
  // The first status wins. The headers are copied at that moment, so a header set later shows in
  // headers but not in sent, which is what the tests inspect.
  void WriteHeader(int status) override {
    if (status_code != 0) return;
    status_code = status;
    sent = headers;
  }
  Status Write(std::string_view data) override {
    if (status_code == 0) WriteHeader(200);
    body.append(data);
    ++writes;
    return {};
  }
  // Notes how much of the body had arrived at each flush. It does not send the status, so a writer
  // that flushes must have written the headers itself.
  Status Flush() override {
    ++flushes;
    flushed_at.push_back(body.size());
    return {};
  }
  void SetWriteDeadline(Clock::time_point) override {}

  int status_code = 0;
  Header headers, sent;
  std::string body;
  int writes = 0, flushes = 0;
  std::vector<size_t> flushed_at;
};

// An empty accept leaves the header out altogether, so "" in the tables below means a client that
// sent no Accept-Encoding.
Request requestWith(std::string accept, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.path = "/";
  if (!accept.empty()) r.header.Set("Accept-Encoding", accept);
  return r;
}

// A streamed text reply (flushed midway, or larger than what is held) is
// compressed as a stream: each flush sends what came before it, whole.
TEST(CompressingWriterTest, StreamsFlushedAndLargeReplies) {
  std::string part1(5000, 'x'), part2;
  for (int i = 0; part2.size() < (9u << 20); ++i) part2 += Format("row %d\n", i);
  for (const char* coding : {"gzip", "br"}) {
    Request r = requestWith(coding);
    RecordingWriter rec;
    CompressingWriter cw(rec, r);
    cw.header().Set("Content-Type", "text/plain");
    ASSERT_TRUE(cw.Write(part1));
    ASSERT_TRUE(cw.Flush());
    ASSERT_EQ(rec.flushed_at.size(), 1u);
    // What was sent by the flush decodes to the first part already.
    std::string sofar = rec.body;
    // The gzip stream has no end yet at this point, so zlib is driven by hand on the partial
    // input. A window argument of 31 means the largest window, 15, plus 16 for the gzip wrapper.
    if (std::string(coding) == "gzip") {
      z_stream z{};
      inflateInit2(&z, 31);
      // Twice the room part1 needs, so surplus output would show: 10000 less the 5000 left over
      // gives exactly 5000.
      std::string out(10000, '\0');
      z.next_in = reinterpret_cast<Bytef*>(sofar.data());
      z.avail_in = static_cast<uInt>(sofar.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      inflate(&z, Z_SYNC_FLUSH);
      EXPECT_EQ(out.size() - z.avail_out, part1.size());
      inflateEnd(&z);
    }
    ASSERT_TRUE(cw.Write(part2));
    // Decoding the whole body has to wait for this call, which ends the compressed stream.
    cw.Finish();
    EXPECT_EQ(rec.sent.Get("Content-Encoding"), coding);
    // The headers left with the flush, before the compressed length could be known.
    EXPECT_FALSE(rec.sent.Has("Content-Length"));
    EXPECT_FALSE(rec.sent.Has("ETag")) << "a streamed reply cannot be tagged by its bytes";
    EXPECT_TRUE(Decode(coding, rec.body) == part1 + part2) << coding;
  }
  // Past the holding limit without a flush: streamed in pieces, not held.
  Request r = requestWith("gzip");
  RecordingWriter rec;
  CompressingWriter cw(rec, r);
  cw.header().Set("Content-Type", "text/plain");
  ASSERT_TRUE(cw.Write(part2));
  EXPECT_EQ(rec.status_code, 200) << "the status goes out once the body is too large to hold";
  cw.Finish();
  EXPECT_GT(rec.writes, 1);
  EXPECT_TRUE(Gunzip(rec.body) == part2);
}

// What the writer leaves alone: replies that are not text, that carry a
// coding already, that may have no body, and clients that asked for none.
TEST(CompressingWriterTest, LeavesAloneWhatItMustNotTouch) {
  struct Case {
    const char* name;
    const char* accept;
    const char* type;
    const char* coding;  // set by the handler
    int status;
    // Vary is expected where another client could have got a compressed reply, even though this
    // one is sent plain. Type, an existing coding or a bodiless status settle the matter for every
    // client, so those rows want none.
    bool want_vary;
  } cases[] = {
      {"binary", "gzip, br", "application/epub+zip", "", 200, false},
      {"audio", "gzip, br", "audio/mpeg", "", 200, false},
      {"coded already", "gzip, br", "text/html", "gzip", 200, false},
      {"no coding asked", "", "text/html", "", 201, true},
      {"refused codings", "gzip;q=0, br;q=0", "text/html", "", 202, true},
      {"no body", "gzip", "text/html", "", 204, false},
  };
  // Long and repetitive, so when it arrives unchanged the cause is the row's type, coding, status
  // or client, and not a body too poor to compress.
  const std::string body = std::string(3000, 'a') + "end";
  for (const auto& c : cases) {
    Request r = requestWith(c.accept);
    RecordingWriter rec;
    CompressingWriter cw(rec, r);
    cw.header().Set("Content-Type", c.type);
    if (*c.coding) cw.header().Set("Content-Encoding", c.coding);
    cw.WriteHeader(c.status);
    if (c.status != 204) {
      ASSERT_TRUE(cw.Write(body)) << c.name;
    }
    cw.Finish();
    EXPECT_EQ(rec.status_code, c.status) << c.name;
    // For rows with an empty coding this checks that the header is absent, since a missing header
    // reads as empty.
    EXPECT_EQ(rec.sent.Get("Content-Encoding"), c.coding) << c.name;
    EXPECT_EQ(rec.body, c.status == 204 ? "" : body) << c.name;
    EXPECT_EQ(rec.sent.Get("Vary") == "Accept-Encoding", c.want_vary) << c.name;
  }
}

// A body kept by its handler is compressed once: later replies of the same
// kept pieces send the very same compressed bytes, a new keeper gets its own.
TEST(CompressingWriterTest, KeptBodiesAreCompressedOnce) {
  // One page and one piece serve all three rounds, so keeper and address stay the same while
  // request, recorder and writer are new. Any reuse must therefore outlive a single writer.
  auto page = std::make_shared<const std::string>(std::string(20000, 'k') + "tail");
  std::string_view piece = *page;
  std::vector<const char*> sent;
  for (int i = 0; i < 3; ++i) {
    Request r = requestWith("br");
    // Logs the address of the bytes handed down. Only the first piece is recorded, so the decode
    // check below also requires the compressed body to arrive as one piece.
    struct KeptRecorder : RecordingWriter {
      std::vector<const char*>* at;
      Status WriteKept(std::shared_ptr<const void>, std::span<const std::string_view> p) override {
        at->push_back(p[0].data());
        return Write(p[0]);
      }
    } rec;
    rec.at = &sent;
    CompressingWriter cw(rec, r);
    cw.header().Set("Content-Type", "text/html");
    ASSERT_TRUE(cw.WriteKept(page, std::span(&piece, 1)));
    cw.Finish();
    EXPECT_EQ(Unbrotli(rec.body), *page);
  }
  // Fails if a round sent its bytes through plain Write, which logs no address, and guards the
  // indexing below.
  ASSERT_EQ(sent.size(), 3u);
  // Addresses are compared, not contents: compressing again could give equal bytes, but in another
  // buffer.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
}

// Only GET and HEAD can be answered with 304. A date matches when it is not earlier than the
// validator's time: 06:53:20 and the next day pass, 06:53:19 does not. An unreadable date is
// ignored, and "*" matches only a validator that has a tag.
TEST(ValidatorTest, PreconditionsDecide304) {
  const std::time_t t = 1766300000;  // Sun, 21 Dec 2025 06:53:20 GMT
  struct Case {
    const char* method;
    const char* if_none_match;
    const char* if_modified_since;
    // The tag, then the modification time. An empty tag or a zero time means the resource has
    // none, so the matching request header cannot succeed.
    Validator v;
    bool want;
  } cases[] = {
      {"GET", "\"abc\"", nullptr, {"\"abc\"", {}}, true},
      {"HEAD", "\"abc\"", nullptr, {"\"abc\"", {}}, true},
      {"POST", "\"abc\"", nullptr, {"\"abc\"", {}}, false},
      {"GET", "W/\"abc\"", nullptr, {"\"abc\"", {}}, true},  // weak comparison
      {"GET", "\"abc\"", nullptr, {"W/\"abc\"", {}}, true},
      {"GET", "\"x\", W/\"abc\" ,\"y\"", nullptr, {"\"abc\"", {}}, true},
      {"GET", "\"abcd\"", nullptr, {"\"abc\"", {}}, false},
      {"GET", "abc", nullptr, {"\"abc\"", {}}, false},  // unquoted: not a tag
      {"GET", "*", nullptr, {"\"abc\"", {}}, true},
      {"GET", "*", nullptr, {"", t}, false},
      {"GET", nullptr, "Sun, 21 Dec 2025 06:53:20 GMT", {"", t}, true},
      {"GET", nullptr, "Sun, 21 Dec 2025 06:53:19 GMT", {"", t}, false},
      {"GET", nullptr, "Mon, 22 Dec 2025 00:00:00 GMT", {"", t}, true},
      {"GET", nullptr, "Sunday, 21-Dec-25 06:53:20 GMT", {"", t}, true},
      {"GET", nullptr, "Sun Dec 21 06:53:20 2025", {"", t}, true},
      {"GET", nullptr, "yesterday", {"", t}, false},
      {"GET", nullptr, "Sun, 21 Dec 2025 06:53:20 GMT", {"\"abc\"", {}}, false},
      // If-None-Match decides alone when both are sent.
      {"GET", "\"other\"", "Mon, 22 Dec 2025 00:00:00 GMT", {"\"abc\"", t}, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    // A null entry leaves the header out, which differs from sending it empty.
    if (c.if_none_match) r.header.Set("If-None-Match", c.if_none_match);
    if (c.if_modified_since) r.header.Set("If-Modified-Since", c.if_modified_since);
    EXPECT_EQ(ClientHasCurrent(r, c.v), c.want)
        << c.method << " " << (c.if_none_match ? c.if_none_match : "-") << " "
        << (c.if_modified_since ? c.if_modified_since : "-");
  }
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 21 Dec 2025 06:53:20 GMT");
  EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
  // The quote and the space each become an underscore, because a bare quote inside would end the
  // tag early.
  EXPECT_EQ(EntityTag("a\"b c"), "\"a_b_c\"");
  EXPECT_EQ(EntityTag("v1", true), "W/\"v1\"");
}

}  // namespace
}  // namespace quillery::http
