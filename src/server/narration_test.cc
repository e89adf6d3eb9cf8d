// The narration routes through HTTP: a Server on a loopback port with its
// library in a temporary directory, narrating through the Kokoro-FastAPI
// stand-in (which speaks for real and can hold requests until released).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "base/json.h"
#include "base/url.h"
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

TEST_F(NarrationTest, ChapterText) {
  startServer();
  chapter("the-gate", 1, "The **anvil** met the *oath*.\n\n***\n\nLin_Feng saw [the gate](/g).");
  // A file of nothing but markup, title line included.
  ASSERT_TRUE(writer::New(h_.root())->WriteChapter("the-gate", {{2, "***", ""}, "---"}));

  auto r = get("/ui/chapter-text/the-gate/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), kPlain);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "Chapter 1\n\nThe anvil met the oath.\n\nLinFeng saw the gate.");
  EXPECT_EQ(get("/ui/chapter-text/the-gate/+1").body, r.body);

  // Only markup: an empty text is still a chapter.
  auto empty = get("/ui/chapter-text/the-gate/2");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("Content-Length"), "0");

  for (const char* path : {"/ui/chapter-text/the-gate/0", "/ui/chapter-text/the-gate/-1",
                           "/ui/chapter-text/the-gate/abc", "/ui/chapter-text/the-gate/1.0",
                           "/ui/chapter-text/the-gate/3", "/ui/chapter-text/no-book/1",
                           "/ui/chapter-text/the-gate%2F..%2Fthe-gate/1"}) {
    SCOPED_TRACE(path);
    auto nf = get(path);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
    EXPECT_EQ(nf.header("Content-Type"), kPlain);
    EXPECT_EQ(nf.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(NarrationTest, GeneratesOnceAndStreamsThroughTheProxy) {
  startServer();
  chapter("the-gate", 1, "The *anvil* met the oath & the dawn <at last>.");

  // No body: the default voice at speed 1.0.
  auto r = post("/ui/audio/the-gate/1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto j = ParseJSON(r.body);
  ASSERT_TRUE(j);
  std::string filename = (*j)["filename"];
  EXPECT_EQ(r.body,
            "{\"filename\":\"" + filename +
                "\",\"url\":\"/ui/audio-proxy/the-gate/1?voice=af_bella\\u0026speed=1.00\"}\n");
  EXPECT_TRUE(filename.starts_with("speech-")) << filename;

  // What Kokoro-FastAPI was asked, byte for byte.
  Json sent = kokoroJSON("/_admin/requests");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/v1/audio/speech");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["raw"],
            "{\"input\":\"Chapter 1\\n\\nThe anvil met the oath \\u0026 the dawn \\u003cat "
            "last\\u003e.\",\"model\":\"kokoro\",\"response_format\":\"mp3\","
            "\"return_download_link\":true,\"speed\":1,\"stream\":false,\"voice\":\"af_bella\"}");
  auto logged = h_.Lines("msg=\"audio generated\"");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=INFO msg=\"audio generated\" slug=the-gate chapter=1 filename=" +
                           filename),
            std::string::npos)
      << logged[0];

  // The proxy relays the stored file whole, with its length.
  std::string audio = download(filename);
  ASSERT_GT(audio.size(), 1000u);
  auto p = get("/ui/audio-proxy/the-gate/1?voice=af_bella&speed=1.0");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(p.header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(p.header("Content-Length"), std::to_string(audio.size()));
  EXPECT_TRUE(p.body == audio) << "relayed " << p.body.size() << " of " << audio.size();

  // Default voice and speed, and speeds that do not count, find the same key.
  for (const char* q : {"", "?speed=1", "?voice=&speed=abc", "?speed=0", "?speed=-2", "?speed=inf",
                        "?speed=1.000"}) {
    SCOPED_TRACE(q);
    auto again = get(std::string("/ui/audio-proxy/the-gate/1") + q);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.size(), audio.size());
  }
  for (const char* q : {"?speed=1.5", "?voice=bf_emma"}) {
    SCOPED_TRACE(q);
    auto none = get(std::string("/ui/audio-proxy/the-gate/1") + q);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "audio not generated yet\n");
    EXPECT_EQ(none.header("Content-Type"), kPlain);
  }
  // HEAD: the headers of the answer, no body.
  Conn c(h_.port());
  ASSERT_TRUE(c.SendRequest("HEAD", "/ui/audio-proxy/the-gate/1"));
  auto head = c.Read(10s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(audio.size()));
  ASSERT_TRUE(c.SendRequest("GET", "/health"));
  auto health = c.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");

  // Byte ranges, so that the browser can seek: cut from the whole file.
  EXPECT_EQ(p.header("Accept-Ranges"), "bytes");
  const std::string total = std::to_string(audio.size());
  struct RangeCase {
    std::string range;
    int status;
    size_t first, last;  // of the answer's bytes, inclusive
  };
  const size_t end = audio.size() - 1;
  const RangeCase ranges[] = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=1000-", 206, 1000, end},
      {"bytes=-300", 206, audio.size() - 300, end},
      {"bytes=500-99999999", 206, 500, end},
      {"bytes=" + std::to_string(end) + "-", 206, end, end},
      {"bytes=0-1,5-9", 200, 0, end},
      {"items=0-5", 200, 0, end},
      {"bytes=9-2", 200, 0, end},
  };
  for (const auto& k : ranges) {
    SCOPED_TRACE(k.range);
    auto part = HttpRequest("GET", h_.url("/ui/audio-proxy/the-gate/1"), "", {{"Range", k.range}});
    EXPECT_EQ(part.status, k.status);
    EXPECT_TRUE(part.body == audio.substr(k.first, k.last - k.first + 1))
        << part.body.size() << " bytes";
    EXPECT_EQ(part.header("Content-Length"), std::to_string(k.last - k.first + 1));
    if (k.status == 206) {
      EXPECT_EQ(part.header("Content-Range"),
                "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/" + total);
    }
  }
  auto beyond = HttpRequest("GET", h_.url("/ui/audio-proxy/the-gate/1"), "",
                            {{"Range", "bytes=" + total + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + total);

  // The cache answers from now on, even after the chapter has changed, and so
  // does a body that does not decode.
  chapter("the-gate", 1, "Something else entirely.");
  for (const char* body : {"", "{}", "not json", "{\"speed\":0,\"voice\":\"\"}",
                           "{\"speed\":\"fast\",\"voice\":null}", "{\"speed\":1.0}"}) {
    SCOPED_TRACE(body);
    Json again = narrate("/ui/audio/the-gate/1", body);
    EXPECT_EQ(again["filename"], filename);
  }
  EXPECT_EQ(speechCalls(), 1);
}

TEST_F(NarrationTest, VoiceAndSpeedMakeTheirOwnKeys) {
  startServer();
  chapter("the-gate", 1, "A short text to speak.");
  Json a = narrate("/ui/audio/the-gate/1", R"({"voice":"bf_emma","speed":1.5})");
  EXPECT_EQ(a["url"], "/ui/audio-proxy/the-gate/1?voice=bf_emma&speed=1.50");
  // A key of the wrong type is ignored on its own.
  Json b = narrate("/ui/audio/the-gate/1", R"({"voice":5,"speed":1.5})");
  EXPECT_EQ(b["url"], "/ui/audio-proxy/the-gate/1?voice=af_bella&speed=1.50");
  Json c = narrate("/ui/audio/the-gate/1", R"({"voice":"bf_emma","speed":"1.5"})");
  EXPECT_EQ(c["url"], "/ui/audio-proxy/the-gate/1?voice=bf_emma&speed=1.00");
  EXPECT_EQ(speechCalls(), 3);
  Json sent = kokoroJSON("/_admin/requests");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["body"]["voice"], "bf_emma");
  EXPECT_EQ(sent[0]["body"]["speed"], 1.5);
  EXPECT_EQ(sent[1]["body"]["voice"], "af_bella");
  EXPECT_EQ(sent[2]["body"]["speed"], 1);
  EXPECT_NE(a["filename"], b["filename"]);
  // The addresses the answers name are the keys the proxy finds.
  for (const Json* j : {&a, &b, &c}) {
    auto p = get((*j)["url"].get<std::string>());
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(p.body == download((*j)["filename"])) << (*j)["url"];
  }
}

TEST_F(NarrationTest, SimultaneousRequestsShareOneSynthesis) {
  startServer();
  chapter("the-gate", 1, "One synthesis for everyone.");
  holdSpeech();

  Conn first(h_.port());
  ASSERT_TRUE(first.SendRequest("POST", "/ui/audio/the-gate/1", "{\"speed\":1.0}"));
  ASSERT_TRUE(waitHeld(1));
  // While it runs, the proxy does not wait for it.
  auto early = get("/ui/audio-proxy/the-gate/1?voice=af_bella&speed=1.0");
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.body, "audio not generated yet\n");

  // The same key waits for the first; another speed is a synthesis of its own.
  std::vector<std::unique_ptr<Conn>> same;
  for (int i = 0; i < 3; ++i) {
    same.push_back(std::make_unique<Conn>(h_.port()));
    ASSERT_TRUE(same.back()->SendRequest("POST", "/ui/audio/the-gate/1", i == 0 ? "" : "{}"));
  }
  ASSERT_TRUE(waitWaiting(3));
  Conn faster(h_.port());
  ASSERT_TRUE(faster.SendRequest("POST", "/ui/audio/the-gate/1", "{\"speed\":1.2}"));
  ASSERT_TRUE(waitHeld(2));
  EXPECT_EQ(speechCalls(), 2);

  release();
  auto r = first.Read(20s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  for (auto& c : same) {
    auto w = c->Read(20s);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->body, r->body);
  }
  auto f = faster.Read(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_NE(f->body, r->body);
  EXPECT_NE(f->body.find("speed=1.20\"}"), std::string::npos) << f->body;
  EXPECT_EQ(speechCalls(), 2);
  EXPECT_EQ(h_.server()->AudioWaiting(), 0u);
}

TEST_F(NarrationTest, AWaiterWhoseClientLeavesStopsWaitingAndTheSynthesisGoesOn) {
  startServer();
  chapter("the-gate", 1, "Waiting is optional.");
  holdSpeech();
  Conn first(h_.port());
  ASSERT_TRUE(first.SendRequest("POST", "/ui/audio/the-gate/1"));
  ASSERT_TRUE(waitHeld(1));
  {
    Conn leaving(h_.port());
    ASSERT_TRUE(leaving.SendRequest("POST", "/ui/audio/the-gate/1"));
    ASSERT_TRUE(waitWaiting(1));
  }
  // It gave up at once, while the synthesis is still held.
  ASSERT_TRUE(waitWaiting(0));
  release();
  auto r = first.Read(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(post("/ui/audio/the-gate/1").body, r->body);
  EXPECT_EQ(speechCalls(), 1);
}

TEST_F(NarrationTest, WhenTheSynthesizingRequestEndsItsWaitersGetAFailureAndTheKeyIsFree) {
  startServer();
  chapter("the-gate", 1, "The first one leaves.");
  holdSpeech();
  auto first = std::make_unique<Conn>(h_.port());
  ASSERT_TRUE(first->SendRequest("POST", "/ui/audio/the-gate/1"));
  ASSERT_TRUE(waitHeld(1));
  Conn waiter(h_.port());
  ASSERT_TRUE(waiter.SendRequest("POST", "/ui/audio/the-gate/1"));
  ASSERT_TRUE(waitWaiting(1));
  // The client that started the synthesis goes away: its Kokoro-FastAPI
  // request is abandoned.
  first.reset();
  auto w = waiter.Read(20s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 500);
  EXPECT_EQ(w->body, ErrorBody("audio generation failed"));
  EXPECT_EQ(w->header("Content-Type"), "application/json");
  auto failed = h_.Lines("kokoro speech generation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("level=ERROR msg=\"kokoro speech generation failed\" slug=the-gate "
                           "chapter=1 err=\"kokoro request: Post \\\"" +
                           kokoro_->url() + "/v1/audio/speech\\\": context canceled\""),
            std::string::npos)
      << failed[0];
  // No entry was left behind: the next request synthesises again.
  faults(Json::array());
  EXPECT_EQ(post("/ui/audio/the-gate/1").status, 200);
  EXPECT_EQ(speechCalls(), 2);
}

TEST_F(NarrationTest, TheTimeLimitEndsTheSynthesis) {
  Options opts;
  // Room for the real synthesis of the last request, which may be slow
  // under ThreadSanitizer on two busy cores.
  opts.audio_time_limit = 2s;
  startServer(opts);
  chapter("the-gate", 1, "Too slow.");
  holdSpeech();
  auto r = post("/ui/audio/the-gate/1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"audio generation timed out\"}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The handler's context ended with the limit, and so did its request.
  for (auto until = Clock::now() + 10s;
       h_.Lines("kokoro speech generation failed").empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  auto failed = h_.Lines("kokoro speech generation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("context deadline exceeded"), std::string::npos) << failed[0];
  faults(Json::array());
  EXPECT_EQ(post("/ui/audio/the-gate/1").status, 200);
}

// Narration requests may wait for minutes; while 200 of them do, other pages
// and narration that is ready still answer. Each waiting request holds a
// handler thread (and the time-limit wrapper's thread), so any bound on
// handler threads must leave room for them and the pages.
TEST_F(NarrationTest, PagesKeepAnsweringWhile200NarrationRequestsWait) {
  startServer();
  constexpr int kChapters = 10;
  constexpr int kRequests = 200;
  for (int n = 1; n <= kChapters + 1; ++n) {
    chapter("the-gate", n, "Chapter text number " + std::to_string(n) + ".");
  }
  Json ready = narrate("/ui/audio/the-gate/" + std::to_string(kChapters + 1));
  holdSpeech();

  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < kRequests; ++i) {
    waiting.push_back(std::make_unique<Conn>(h_.port()));
    ASSERT_TRUE(waiting.back()->ok());
    ASSERT_TRUE(waiting.back()->SendRequest(
        "POST", "/ui/audio/the-gate/" + std::to_string(i % kChapters + 1)));
  }
  ASSERT_TRUE(waitHeld(kChapters));
  ASSERT_TRUE(waitWaiting(kRequests - kChapters));

  for (int round = 0; round < 20; ++round) {
    auto health = get("/health");
    ASSERT_EQ(health.status, 200);
    auto text = get("/ui/chapter-text/the-gate/3");
    ASSERT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "Chapter 3\n\nChapter text number 3.");
    EXPECT_EQ(get("/no/such/page").status, 404);
  }
  auto cached = post("/ui/audio/the-gate/" + std::to_string(kChapters + 1));
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(ParseJSON(cached.body).value_or(Json())["filename"], ready["filename"]);
  auto stream = get(ready["url"]);
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body == download(ready["filename"]));
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/1").body, "audio not generated yet\n");

  release();
  std::vector<std::string> names(kChapters);
  for (int i = 0; i < kRequests; ++i) {
    auto r = waiting[i]->Read(30s);
    ASSERT_TRUE(r) << "request " << i;
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = ParseJSON(r->body);
    ASSERT_TRUE(j);
    std::string& name = names[i % kChapters];
    if (name.empty()) name = (*j)["filename"];
    EXPECT_EQ((*j)["filename"], name) << "request " << i;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(speechCalls(), kChapters + 1);
}

TEST_F(NarrationTest, TheAddressHandedBackPlays) {
  startServer();
  struct Case {
    std::string slug, voice;
    double speed;
    std::string url;  // the address handed back
  };
  const Case cases[] = {
      {"the-gate", "af_bella", 1.25, "/ui/audio-proxy/the-gate/1?voice=af_bella&speed=1.25"},
      {"the-gate", "af_bella", 0.05, "/ui/audio-proxy/the-gate/1?voice=af_bella&speed=0.05"},
      {"the-gate", "af_bella+af_sky", 1.0,
       "/ui/audio-proxy/the-gate/1?voice=af_bella%2Baf_sky&speed=1.00"},
      {"the-gate", "af bella&x=1", 1.5,
       "/ui/audio-proxy/the-gate/1?voice=af%20bella%26x%3D1&speed=1.50"},
      {"what?#now", "af_bella", 1.0, "/ui/audio-proxy/what%3F%23now/1?voice=af_bella&speed=1.00"},
      {"caf\xc3\xa9", "af_bella", 1.0, "/ui/audio-proxy/caf%C3%A9/1?voice=af_bella&speed=1.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    chapter(c.slug, 1, "A few words to say.");
    Json body = {{"voice", c.voice}, {"speed", c.speed}};
    std::string target = "/ui/audio/" + PercentEncode(c.slug, "-._~") + "/1";
    Json j = narrate(target, body.dump());
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["url"], c.url);
    auto played = get(j["url"].get<std::string>());
    EXPECT_EQ(played.status, 200) << played.body;
    EXPECT_EQ(played.body, download(j["filename"].get<std::string>()));
  }
  // Kokoro was asked for the voice as sent.
  Json sent = kokoroJSON("/_admin/requests");
  bool mixed = false;
  for (const auto& req : sent) mixed |= req["body"].is_object() && req["body"]["voice"] == "af_bella+af_sky";
  EXPECT_TRUE(mixed);
}

TEST_F(NarrationTest, AnEntryWhoseFileKokoroLostIsSynthesisedAgain) {
  startServer();
  chapter("the-gate", 1, "Words that outlive the file.");
  Json first = narrate("/ui/audio/the-gate/1");
  ASSERT_TRUE(first.is_object());
  const std::string url = first["url"];
  ASSERT_EQ(get(url).status, 200);
  EXPECT_EQ(speechCalls(), 1);

  // Kokoro restarts and forgets every file.
  ASSERT_EQ(HttpRequest("DELETE", kokoro_->url() + "/_admin/files").status, 200);
  auto gone = get(url);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "kokoro returned 404\n");
  // The dead entry is dropped: the proxy says so, and the next request
  // synthesises anew.
  EXPECT_EQ(get(url).body, "audio not generated yet\n");
  Json second = narrate("/ui/audio/the-gate/1");
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(speechCalls(), 2);
  EXPECT_NE(second["filename"], first["filename"]);
  EXPECT_EQ(second["url"], url);
  auto again = get(url);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, download(second["filename"].get<std::string>()));
}

TEST_F(NarrationTest, EachPieceOfAudioLeavesAsItArrives) {
  startServer();
  std::string text;
  for (int i = 0; i < 8; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  chapter("the-gate", 1, text);
  Json j = narrate("/ui/audio/the-gate/1");
  ASSERT_TRUE(j.is_object());
  ASSERT_GT(download(j["filename"].get<std::string>()).size(), 128u << 10);
  // Kokoro sends the file 4 KiB at a time, 0.1 s apart.
  faults(Json::array({{{"path", "^/v1/download/"},
                       {"chunk_size", 4096},
                       {"chunk_delay", 0.1},
                       {"times", 1}}}));
  Conn c(h_.port());
  auto start = Clock::now();
  ASSERT_TRUE(c.SendRequest("GET", j["url"].get<std::string>()));
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos || got.size() <= got.find("\r\n\r\n") + 4) {
    std::string more = c.ReadSome(5s);
    ASSERT_FALSE(more.empty()) << "no audio";
    got += more;
  }
  auto first_byte = Clock::now() - start;
  // Kokoro's first piece leaves 100 ms in; in 64 KiB batches the first
  // would leave after 1.6 s.
  EXPECT_LT(first_byte, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(first_byte).count();
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(NarrationTest, TheCacheKeepsTheMostRecentlyUsedEntries) {
  Options opts;
  opts.audio_cache_entries = 8;
  startServer(opts);
  chapter("the-gate", 1, "Words.");
  // Every distinct voice is an entry; past the bound the oldest goes.
  Json keep = narrate("/ui/audio/the-gate/1", R"({"voice":"keep"})");
  ASSERT_TRUE(keep.is_object());
  const size_t bound = 8;
  for (size_t i = 0; i < bound; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(get(keep["url"].get<std::string>()).status, 200);  // used again
    }
    auto r = post("/ui/audio/the-gate/1", "{\"voice\":\"v" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 200) << i;
  }
  ASSERT_EQ(get(keep["url"].get<std::string>()).status, 200);
  // The first of the others was the least recently used.
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/1?voice=v0&speed=1.00").body, "audio not generated yet\n");
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/1?voice=v1&speed=1.00").status, 200);
  EXPECT_EQ(get("/ui/audio-proxy/the-gate/1?voice=v7&speed=1.00").status, 200);
  // A new synthesis for the dropped one; the cache holds eight.
  EXPECT_EQ(post("/ui/audio/the-gate/1", R"({"voice":"v0"})").status, 200);
  EXPECT_EQ(speechCalls(), static_cast<int64_t>(bound) + 2);
}

}  // namespace
}  // namespace quillery::server
