// Compressed replies of the whole server: its pages, fragments, feeds and
// assets in every coding and with validators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "http/compress.h"
#include "http/test_client.h"
#include "http/test_decode.h"
#include "http/validator.h"
#include "server/test_server.h"
#include "writer/writer.h"

namespace quillery::server {

using http::ParseHTTPDate;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using http::testing::Conn;
using http::testing::Decode;
using http::testing::Reply;
using testing::ServerHarness;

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
      EXPECT_TRUE(Decode(coded.header("Content-Encoding"), coded.body) == plain.body);
      if (!tiny) {
        EXPECT_LT(coded.body.size(), plain.body.size());
      }
      // Twice: a kept body's stored form is the same as the first.
      Reply again = get(t.path, t.headers + "Accept-Encoding: " + coding + "\r\n");
      EXPECT_TRUE(Decode(again.header("Content-Encoding"), again.body) == plain.body);
    }
    // A HEAD is answered with the headers a GET gets.
    Reply head = get(t.path, t.headers + "Accept-Encoding: gzip\r\n", "HEAD");
    EXPECT_EQ(head.header("Content-Encoding"), tiny ? "" : "gzip");
    EXPECT_TRUE(head.body.empty());
  }
}

// Pages kept between requests go out in their kept compressed form, made once
// at the high level, in both their forms (whole and for htmx), rather than
// compressed again, fast, for every reply.
TEST_F(CompressedServerTest, KeptPagesGoOutInTheirKeptCompressedForm) {
  struct Target {
    std::string path;
    std::string headers;
  };
  const Target targets[] = {
      {"/", ""},
      {"/", "HX-Request: true\r\n"},
      {"/books/long-road/chapters/30", ""},
      {"/books/long-road/chapters/31", "HX-Request: true\r\n"},
      {"/books/long-road/drawer", ""},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.path + " " + t.headers);
    Reply plain = get(t.path, t.headers);
    ASSERT_EQ(plain.status, 200);
    const std::string_view body = plain.body;
    for (auto [name, coding] : {std::pair{"gzip", http::ContentCoding::kGzip},
                                std::pair{"br", http::ContentCoding::kBrotli}}) {
      for (int i = 0; i < 2; ++i) {
        Reply coded = get(t.path, t.headers + "Accept-Encoding: " + name + "\r\n");
        ASSERT_EQ(coded.header("Content-Encoding"), name);
        EXPECT_TRUE(coded.body ==
                    http::CompressBytes(coding, std::span(&body, 1), /*high=*/true))
            << name << " reply " << i;
      }
    }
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
  ASSERT_TRUE(ParseHTTPDate(modified).has_value()) << modified;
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
