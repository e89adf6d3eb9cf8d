// Compressed replies and conditional requests: coding negotiation, the
// compressing writer over a recording writer, and the whole server's pages,
// fragments, feeds and assets in every coding and with validators.
#include "server/compress.h"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/format.h"
#include "base/json.h"
#include "server/test_client.h"
#include "server/test_server.h"
#include "server/validator.h"
#include "writer/writer.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Conn;
using testing::Reply;
using testing::ServerHarness;

std::string gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 16 + 15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream not complete";
  return out;
}

std::string unbrotli(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  std::string out;
  BrotliDecoderResult rc;
  do {
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS) << "brotli stream not complete";
  BrotliDecoderDestroyInstance(s);
  return out;
}

std::string decode(const std::string& coding, const std::string& body) {
  if (coding == "gzip") return gunzip(body);
  if (coding == "br") return unbrotli(body);
  return body;
}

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
    EXPECT_EQ(negotiateCoding(c.accept), c.want) << c.accept;
  }
}

TEST(CompressibleTypeTest, TextYesBinaryNo) {
  for (const char* t : {"text/html; charset=utf-8", "text/css", "TEXT/PLAIN", "application/json",
                        "application/atom+xml;profile=opds-catalog;kind=acquisition",
                        "text/javascript; charset=utf-8", "application/manifest+json",
                        "image/svg+xml", "application/opensearchdescription+xml"}) {
    EXPECT_TRUE(compressibleType(t)) << t;
  }
  for (const char* t : {"", "application/epub+zip", "audio/mpeg", "image/jpeg", "image/png",
                        "application/octet-stream", "application/zip"}) {
    EXPECT_FALSE(compressibleType(t)) << t;
  }
}

// Both codings round-trip bodies of every size, from nothing to several
// times the encoder's buffers, at both levels.
TEST(CompressBytesTest, RoundTrips) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += Format("<p>line %d of the chapter</p>\n", i);
  std::string random(70000, '\0');
  uint32_t x = 12345;
  for (auto& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (const std::string& body : {std::string(), std::string("a"), big, random}) {
    const std::string_view halves[] = {std::string_view(body).substr(0, body.size() / 2),
                                       std::string_view(body).substr(body.size() / 2)};
    for (bool high : {false, true}) {
      EXPECT_TRUE(gunzip(compressBytes(ContentCoding::kGzip, halves, high)) == body) << body.size();
      EXPECT_TRUE(unbrotli(compressBytes(ContentCoding::kBrotli, halves, high)) == body)
          << body.size();
    }
  }
  const std::string_view whole = big;
  EXPECT_LT(compressBytes(ContentCoding::kGzip, std::span(&whole, 1), false).size(),
            big.size() / 4);
}

// A ResponseWriter that records what reaches the connection.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    ++writes_;
    return {};
  }
  Status Flush() override {
    ++flushes_;
    flushed_at_.push_back(body_.size());
    return {};
  }
  void SetWriteDeadline(Clock::time_point) override {}

  int status_ = 0;
  Header header_, sent_;
  std::string body_;
  int writes_ = 0, flushes_ = 0;
  std::vector<size_t> flushed_at_;
};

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
    ASSERT_EQ(rec.flushed_at_.size(), 1u);
    // What was sent by the flush decodes to the first part already.
    std::string sofar = rec.body_;
    if (std::string(coding) == "gzip") {
      z_stream z{};
      inflateInit2(&z, 31);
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
    cw.Finish();
    EXPECT_EQ(rec.sent_.Get("Content-Encoding"), coding);
    EXPECT_FALSE(rec.sent_.Has("Content-Length"));
    EXPECT_FALSE(rec.sent_.Has("ETag")) << "a streamed reply cannot be tagged by its bytes";
    EXPECT_TRUE(decode(coding, rec.body_) == part1 + part2) << coding;
  }
  // Past the holding limit without a flush: streamed in pieces, not held.
  Request r = requestWith("gzip");
  RecordingWriter rec;
  CompressingWriter cw(rec, r);
  cw.header().Set("Content-Type", "text/plain");
  ASSERT_TRUE(cw.Write(part2));
  EXPECT_EQ(rec.status_, 200) << "the status goes out once the body is too large to hold";
  cw.Finish();
  EXPECT_GT(rec.writes_, 1);
  EXPECT_TRUE(gunzip(rec.body_) == part2);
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
    bool want_vary;
  } cases[] = {
      {"binary", "gzip, br", "application/epub+zip", "", 200, false},
      {"audio", "gzip, br", "audio/mpeg", "", 200, false},
      {"coded already", "gzip, br", "text/html", "gzip", 200, false},
      {"no coding asked", "", "text/html", "", 201, true},
      {"refused codings", "gzip;q=0, br;q=0", "text/html", "", 202, true},
      {"no body", "gzip", "text/html", "", 204, false},
  };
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
    EXPECT_EQ(rec.status_, c.status) << c.name;
    EXPECT_EQ(rec.sent_.Get("Content-Encoding"), c.coding) << c.name;
    EXPECT_EQ(rec.body_, c.status == 204 ? "" : body) << c.name;
    EXPECT_EQ(rec.sent_.Get("Vary") == "Accept-Encoding", c.want_vary) << c.name;
  }
}

// A body kept by its handler is compressed once: later replies of the same
// kept pieces send the very same compressed bytes, a new keeper gets its own.
TEST(CompressingWriterTest, KeptBodiesAreCompressedOnce) {
  auto page = std::make_shared<const std::string>(std::string(20000, 'k') + "tail");
  std::string_view piece = *page;
  std::vector<const char*> sent;
  for (int i = 0; i < 3; ++i) {
    Request r = requestWith("br");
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
    EXPECT_EQ(unbrotli(rec.body_), *page);
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
}

TEST(ValidatorTest, PreconditionsDecide304) {
  const std::time_t t = 1766300000;  // Sun, 21 Dec 2025 06:53:20 GMT
  struct Case {
    const char* method;
    const char* if_none_match;
    const char* if_modified_since;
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
    if (c.if_none_match) r.header.Set("If-None-Match", c.if_none_match);
    if (c.if_modified_since) r.header.Set("If-Modified-Since", c.if_modified_since);
    EXPECT_EQ(clientHasCurrent(r, c.v), c.want)
        << c.method << " " << (c.if_none_match ? c.if_none_match : "-") << " "
        << (c.if_modified_since ? c.if_modified_since : "-");
  }
  EXPECT_EQ(formatHTTPDate(t), "Sun, 21 Dec 2025 06:53:20 GMT");
  EXPECT_EQ(parseHTTPDate(formatHTTPDate(t)), t);
  EXPECT_EQ(entityTag("a\"b c"), "\"a_b_c\"");
  EXPECT_EQ(entityTag("v1", true), "W/\"v1\"");
}

// The whole server: every kind of text reply decodes to the plain bytes in
// both codings, carries Vary and a validator, and answers 304 to it.
class CompressedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Start();
    w_ = writer::New(h_.root());
    scraper::BookMeta m;
    m.Slug = "long-road";
    m.Title = "The Long Road";
    m.Author = "Ann Author";
    m.Summary = "A summary.";
    m.SourceURL = "https://site.test/book/long-road";
    ASSERT_TRUE(w_->WriteMetadata(m));
    for (int i = 1; i <= 60; ++i) addChapter(i);
  }

  void addChapter(int i) {
    scraper::Chapter c;
    c.Ref.Number = i;
    c.Ref.Title = Format("Chapter %d: The Road Goes On", i);
    for (int p = 0; p < 30; ++p) c.Text += Format("Paragraph %d of chapter %d.\n\n", p, i);
    ASSERT_TRUE(w_->WriteChapter("long-road", c));
  }

  Reply get(const std::string& target, const std::string& headers = "",
            const std::string& method = "GET") {
    Conn c(h_.port());
    EXPECT_TRUE(c.SendRequest(method, target, "", headers));
    auto r = c.Read(10s, method == "HEAD");
    EXPECT_TRUE(r) << target;
    return r ? *r : Reply{};
  }

  // The address of an asset, from the home page's head.
  std::string assetPath(const std::string& prefix) {
    std::string page = get("/").body;
    size_t at = page.find("/assets/" + prefix + ".");
    EXPECT_NE(at, std::string::npos) << prefix;
    return page.substr(at, page.find('"', at) - at);
  }

  ServerHarness h_;
  std::shared_ptr<writer::Writer> w_;
};

TEST_F(CompressedServerTest, EveryTextReplyDecodesToThePlainBytes) {
  struct Target {
    std::string path;
    std::string headers;
  };
  const Target targets[] = {
      {"/", ""},
      {"/", "HX-Request: true\r\n"},
      {"/books/long-road", ""},
      {"/books/long-road/chapters-page?page=2", "HX-Request: true\r\n"},
      {"/books/long-road/chapters/30", ""},
      {"/books/long-road/chapters/31", "HX-Request: true\r\n"},
      {"/opds", ""},
      {"/opds/books", ""},
      {"/health", ""},
      {assetPath("styles"), ""},
      {assetPath("htmx"), ""},
      {"/manifest.webmanifest", ""},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.path + " " + t.headers);
    Reply plain = get(t.path, t.headers);
    ASSERT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.has("Content-Encoding"));
    EXPECT_THAT(plain.header("Vary"), HasSubstr("Accept-Encoding"));
    EXPECT_TRUE(plain.has("ETag") || plain.has("Last-Modified"));
    ASSERT_GT(plain.body.size(), 0u);
    // A body of a few bytes (the health check's) goes plain.
    const bool tiny = plain.body.size() < 128;
    for (const char* coding : {"gzip", "br"}) {
      Reply coded = get(t.path, t.headers + "Accept-Encoding: " + coding + "\r\n");
      ASSERT_EQ(coded.status, 200);
      EXPECT_EQ(coded.header("Content-Encoding"), tiny ? "" : coding);
      EXPECT_EQ(coded.header("Content-Length"), std::to_string(coded.body.size()));
      EXPECT_TRUE(decode(coded.header("Content-Encoding"), coded.body) == plain.body);
      if (!tiny) {
        EXPECT_LT(coded.body.size(), plain.body.size());
      }
      // Twice: a kept body's stored form is the same as the first.
      Reply again = get(t.path, t.headers + "Accept-Encoding: " + coding + "\r\n");
      EXPECT_TRUE(decode(again.header("Content-Encoding"), again.body) == plain.body);
    }
    // A HEAD is answered with the headers a GET gets.
    Reply head = get(t.path, t.headers + "Accept-Encoding: gzip\r\n", "HEAD");
    EXPECT_EQ(head.header("Content-Encoding"), tiny ? "" : "gzip");
    EXPECT_TRUE(head.body.empty());
  }
}

TEST_F(CompressedServerTest, ValidatorsAnswer304AndChangeWithTheContent) {
  const std::string targets[] = {"/", "/books/long-road", "/books/long-road/chapters/60",
                                 "/opds/books", assetPath("styles")};
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    Reply first = get(t, "Accept-Encoding: gzip\r\n");
    std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    for (const char* enc : {"", "Accept-Encoding: gzip\r\n", "Accept-Encoding: br\r\n"}) {
      Reply again = get(t, std::string(enc) + "If-None-Match: " + etag + "\r\n");
      EXPECT_EQ(again.status, 304) << enc;
      EXPECT_TRUE(again.body.empty());
      EXPECT_THAT(again.header("Vary"), HasSubstr("Accept-Encoding"));
      EXPECT_FALSE(again.header("ETag").empty());
    }
    EXPECT_EQ(get(t, "If-None-Match: \"something-else\"\r\n").status, 200);
  }
  // A new chapter changes what the book page, the home page and the
  // feed show, so their validators change and the old ones get 200.
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) before.push_back(get(targets[i]).header("ETag"));
  // The listing caches distrust what is as new as their clock tick.
  std::this_thread::sleep_for(1100ms);
  addChapter(61);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(targets[i]);
    // (The last chapter's page gains a Next link.)
    Reply r = get(targets[i], "If-None-Match: " + before[i] + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("ETag"), before[i]);
  }
}

// The EPUB download carries an entity tag and a modification time, and a
// client holding the current file gets 304 without it being built again.
TEST_F(CompressedServerTest, EPUBRevalidates) {
  Reply to = get("/books/long-road/epub");
  ASSERT_EQ(to.status, 302);
  const std::string path = to.header("Location");
  Reply epub = get(path, "Accept-Encoding: gzip, br\r\n");
  ASSERT_EQ(epub.status, 200);
  EXPECT_TRUE(epub.body.starts_with("PK")) << "a zip, sent as it is";
  EXPECT_FALSE(epub.has("Content-Encoding"));
  const std::string etag = epub.header("ETag"), modified = epub.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_TRUE(parseHTTPDate(modified).has_value()) << modified;
  EXPECT_EQ(get(path, "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(get(path, "If-Modified-Since: " + modified + "\r\n").status, 304);
  EXPECT_EQ(get(path, "If-None-Match: \"old\"\r\n").status, 200);
  // A rewritten chapter changes the file and its validators.
  std::this_thread::sleep_for(1100ms);
  scraper::Chapter c;
  c.Ref.Number = 60;
  c.Ref.Title = "Chapter 60: The Road Goes On";
  c.Text = "Rewritten.";
  ASSERT_TRUE(w_->WriteChapter("long-road", c));
  Reply again = get(path, "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.header("ETag"), etag);
  EXPECT_EQ(get(path, "If-Modified-Since: " + modified + "\r\n").status, 200);
}

// The web-app manifest names the app, its start page and icons that load
// from their hashed addresses; the page heads link it.
TEST_F(CompressedServerTest, ManifestAndIconsInstallTheApp) {
  Reply page = get("/");
  EXPECT_THAT(page.body, HasSubstr("<link rel=\"manifest\" href=\"/manifest.webmanifest\">"));
  Reply m = get("/manifest.webmanifest");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("Content-Type"), "application/manifest+json");
  auto json = ParseJSON(m.body);
  ASSERT_TRUE(json) << m.body;
  EXPECT_EQ((*json)["start_url"], "/");
  EXPECT_EQ((*json)["display"], "standalone");
  ASSERT_EQ((*json)["icons"].size(), 3u);
  for (const auto& icon : (*json)["icons"]) {
    std::string src = icon["src"];
    SCOPED_TRACE(src);
    Reply i = get(src);
    ASSERT_EQ(i.status, 200);
    EXPECT_EQ(i.header("Content-Type"), std::string(icon["type"]));
    EXPECT_EQ(i.header("Cache-Control"), "public, max-age=31536000, immutable");
    if (icon["type"] == "image/png") {
      EXPECT_TRUE(i.body.starts_with("\x89PNG"));
      // Not text: never compressed, whatever the client accepts.
      EXPECT_FALSE(get(src, "Accept-Encoding: gzip, br\r\n").has("Content-Encoding"));
    }
  }
  // Another name under /assets/ is not there.
  EXPECT_EQ(get("/assets/icon-192.png").status, 404);
}

}  // namespace
}  // namespace quillery::server
