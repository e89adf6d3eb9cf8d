// The narration routes' refusals and failures: the checks in their order,
// narration left unset, Kokoro failing or unreachable, and the proxied
// download breaking.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/json.h"
#include "server/narration_fixture.h"

namespace quillery::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Conn;
using testing::ErrorBody;
using testing::kPlain;
using testing::NarrationTest;
using testing::ServerHarness;
using testutil::HttpRequest;

// Each case fails at a later check of handleAudioGenerate than a bad number does: first the number
// is parsed, then the chapter is read, then its stripped text must not be empty. Moving a check
// changes which status a doubly wrong request gets.
TEST_F(NarrationTest, ChecksInTheirOrder) {
  startServer();
  chapter("the-gate", 1, "Words.");
  chapter("the-gate", 2, "***");
  struct Case {
    const char* path;
    int status;
    const char* message;
  };
  // The twenty-digit number is beyond int64_t, whose largest value is 9223372036854775807, so it
  // must be refused like "x" and not wrap round to some other chapter. In the last case %2F
  // decodes to a slash inside the slug, and the request must end as a missing chapter, not reach
  // the-gate by another path.
  const Case cases[] = {
      {"/ui/audio/the-gate/0", 400, "invalid chapter"},
      {"/ui/audio/the-gate/-1", 400, "invalid chapter"},
      {"/ui/audio/the-gate/x", 400, "invalid chapter"},
      {"/ui/audio/the-gate/99999999999999999999", 400, "invalid chapter"},
      {"/ui/audio/the-gate/3", 404, "chapter not found"},
      {"/ui/audio/nobody/1", 404, "chapter not found"},
      {"/ui/audio/..%2Fthe-gate/1", 404, "chapter not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = post(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.message));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // The title line alone is words to read; a chapter file of nothing but
  // markup has none.
  ASSERT_TRUE(writer::New(h_.root())->WriteChapter("the-gate", {{4, "***", ""}, "---"}));
  // The second round shows that the first released its key. Were the key still in the in-flight
  // map, this request would join the old flight and get 500 or wait, instead of 422.
  for (int i = 0; i < 2; ++i) {
    auto r = post("/ui/audio/the-gate/4");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, ErrorBody("chapter text is empty"));
  }
  EXPECT_EQ(speechCalls(), 0);
  // Once it has words, it narrates: the failure left no entry.
  ASSERT_TRUE(writer::New(h_.root())->WriteChapter("the-gate", {{4, "Four", ""}, "---"}));
  EXPECT_EQ(post("/ui/audio/the-gate/4").status, 200);
  EXPECT_EQ(speechCalls(), 1);
  // Only a failed generateSpeech writes this line; the 400, 404 and 422 answers return before it.
  EXPECT_TRUE(h_.Lines("kokoro speech generation failed").empty());
}

TEST_F(NarrationTest, NotConfigured) {
  startServer({}, "");
  chapter("the-gate", 1, "Words.");
  ASSERT_TRUE(writer::New(h_.root())->WriteChapter("the-gate", {{2, "***", ""}, "---"}));
  // The chapter checks come first.
  EXPECT_EQ(post("/ui/audio/the-gate/9").body, ErrorBody("chapter not found"));
  EXPECT_EQ(post("/ui/audio/the-gate/2").body, ErrorBody("chapter text is empty"));
  auto r = post("/ui/audio/the-gate/1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, ErrorBody("kokoro not configured"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The proxy looks in the cache before it builds a Kokoro address, so with nothing narrated the
  // missing address never comes into play.
  auto p = get("/ui/audio-proxy/the-gate/1");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.body, "audio not generated yet\n");
  EXPECT_EQ(speechCalls(), 0);
}

TEST_F(NarrationTest, KokoroFailuresAnswer502AndALaterRequestTriesAgain) {
  startServer();
  chapter("the-gate", 1, "Try again.");
  faults(Json::array({
      {{"path", "^/v1/audio/speech$"}, {"times", 1}, {"status", 500}},
      {{"path", "^/v1/audio/speech$"}, {"times", 1}, {"download_path", "/v1/download/"}},
      {{"path", "^/v1/audio/speech$"}, {"times", 1}, {"download_path", nullptr}},
  }));
  // In the order of the three rules above, then the dropped connection. For "/v1/download/" the
  // last slash is at index 12, so the name is cut from index 13, the end of the string, and is
  // empty.
  const char* errs[] = {
      "err=\"kokoro status 500\"",
      "err=\"empty filename in X-Download-Path: \\\"/v1/download/\\\"\"",
      "err=\"kokoro did not return X-Download-Path header\"",
      "err=\"kokoro request: Post \\\"",
  };
  for (const char* err : errs) {
    SCOPED_TRACE(err);
    // Every attempt: curl tries a dropped kept-alive connection again on a new one.
    if (std::string_view(err).find("request") != std::string_view::npos) {
      faults(Json::array({{{"path", "^/v1/audio/speech$"}, {"drop", true}}}));
    }
    auto r = post("/ui/audio/the-gate/1");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, ErrorBody("speech generation failed"));
    // The handler logs before it answers, so the line is there once post returns. The log grows
    // with each pass, and the last line belongs to this attempt.
    auto lines = h_.Lines("msg=\"kokoro speech generation failed\"");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("level=ERROR msg=\"kokoro speech generation failed\" "
                                "slug=the-gate chapter=1 " +
                                std::string(err)),
              std::string::npos)
        << lines.back();
  }
  EXPECT_EQ(h_.Lines("msg=\"kokoro speech generation failed\"").size(), 4u);
  // The faults are gone: the same request now succeeds.
  faults(Json::array());
  // Counted afresh because curl's retries of the dropped connection may have added calls; only the
  // difference is certain.
  int64_t calls = speechCalls();
  EXPECT_EQ(post("/ui/audio/the-gate/1").status, 200);
  EXPECT_EQ(speechCalls(), calls + 1);
}

TEST_F(NarrationTest, UnusableKokoroAddresses) {
  struct Case {
    const char* url;
    const char* err;
  };
  const Case cases[] = {
      // Nothing listens on port 1 of the loopback address.
      {"http://127.0.0.1:1",
       "err=\"kokoro request: Post \\\"http://127.0.0.1:1/v1/audio/speech\\\": "},
      {"http://[::1", "err=\"build request: parse \\\"http://[::1/v1/audio/speech\\\": "},
  };
  // Both addresses are non-empty and so pass the "not configured" check. The first is well formed
  // and fails on connecting, inside Do; the second lacks its closing bracket and is refused by
  // CheckURL, before anything is sent.
  for (const auto& [url, err] : cases) {
    SCOPED_TRACE(url);
    // A server of its own for each address, with its own log, which is why exactly one failure
    // line is expected below.
    ServerHarness h;
    h.SetKokoroURL(url);
    h.Start();
    scraper::Chapter c;
    c.Ref.Number = 1;
    c.Text = "Words.";
    ASSERT_TRUE(writer::New(h.root())->WriteChapter("b", c));
    auto r = HttpRequest("POST", h.url("/ui/audio/b/1"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, ErrorBody("speech generation failed"));
    auto lines = h.Lines("kokoro speech generation failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(err), std::string::npos) << lines[0];
  }
}

TEST_F(NarrationTest, ProxyFailures) {
  startServer();
  const size_t lines = h_.Lines().size();
  chapter("the-gate", 1, "Gone.");
  Json j = narrate("/ui/audio/the-gate/1");
  const std::string url = j["url"];
  const std::string audio = download(j["filename"]);

  // The proxy answers a bad number with the plain 404 page, where the generating route sends a
  // JSON 400.
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/0").body, "404 page not found\n");
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/x").status, 404);

  // Every attempt: curl tries a dropped kept-alive connection again on a new one.
  faults(Json::array({{{"path", "^/v1/download/"}, {"drop", true}}}));
  auto dropped = get(url);
  EXPECT_EQ(dropped.status, 502);
  EXPECT_EQ(dropped.body, "kokoro download failed\n");
  EXPECT_EQ(dropped.header("Content-Type"), kPlain);

  faults(Json::array({{{"path", "^/v1/download/"}, {"times", 1}, {"status", 503}}}));
  auto refused = get(url);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "kokoro returned 503\n");

  // The file deleted on the Kokoro-FastAPI side.
  ASSERT_EQ(
      HttpRequest("DELETE", kokoro_->url() + "/_admin/files/" + j["filename"].get<std::string>())
          .status,
      200);
  auto deleted = get(url);
  EXPECT_EQ(deleted.status, 502);
  EXPECT_EQ(deleted.body, "kokoro returned 404\n");
  EXPECT_EQ(deleted.header("X-Content-Type-Options"), "nosniff");
  // Nothing but the generation was logged.
  EXPECT_EQ(h_.Lines().size(), lines + 1) << "only the generation is logged";
}

// Once the 200 is sent the status can't change, so the proxy reports a broken download by throwing
// ReplyAborted, which cuts the connection. Without a Range header its count of bytes left stays at
// -1, never 0, so a body error here always leads to the cut.
TEST_F(NarrationTest, ABrokenDownloadIsNotPassedOnAsAWholeFile) {
  startServer();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The gate opens slowly. ";
  chapter("the-gate", 1, text);
  Json j = narrate("/ui/audio/the-gate/1");
  const std::string url = j["url"];
  const size_t size = download(j["filename"]).size();
  ASSERT_GT(size, 8192u);

  // With a length: the connection ends short of it.
  faults(Json::array({{{"path", "^/v1/download/"}, {"times", 1}, {"truncate", true}}}));
  {
    Conn c(h_.port());
    ASSERT_TRUE(c.SendRequest("GET", url));
    EXPECT_FALSE(c.Read(10s)) << "a short reply must not read as complete";
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  // Without a length (chunked from Kokoro-FastAPI): the connection ends
  // without the last chunk, and nothing is logged.
  faults(Json::array(
      {{{"path", "^/v1/download/"}, {"times", 1}, {"chunked", true}, {"truncate", true}}}));
  {
    Conn c(h_.port());
    ASSERT_TRUE(c.SendRequest("GET", url));
    EXPECT_FALSE(c.Read(10s)) << "a broken chunked reply must not end cleanly";
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  // A whole chunked download passes as chunks.
  faults(Json::array({{{"path", "^/v1/download/"}, {"times", 1}, {"chunked", true}}}));
  Conn c(h_.port());
  ASSERT_TRUE(c.SendRequest("GET", url));
  auto whole = c.Read(10s);
  ASSERT_TRUE(whole);
  // Kokoro gave no length, so the proxy has none to pass on and the reply must be chunked; the
  // last chunk is then the browser's only sign that the audio is whole.
  EXPECT_TRUE(whole->chunked);
  EXPECT_FALSE(whole->has("Content-Length"));
  EXPECT_EQ(whole->body.size(), size);
  // Read at the end, so it covers both cut replies: an aborted reply must not count as a failed
  // handler.
  EXPECT_TRUE(h_.Lines("http handler failed").empty());
}

}  // namespace
}  // namespace quillery::server
