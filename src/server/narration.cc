// Narration: speech generation through Kokoro-FastAPI with the in-memory
// audio cache, and the proxy that streams the audio to the browser.

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/url.h"
#include "http/byte_range.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/speech_text.h"
#include "server/upstream.h"

namespace quillery::server {

using http::ByteRange;
using http::DecodeJSONBody;
using http::Header;
using http::NotFound;
using http::ReplyAborted;
using http::ReplyError;
using http::Request;
using http::ResponseWriter;
using http::WriteJSON;
using http::ParseByteRange;

// The completion signal of one synthesis: fired once, when it ends, whatever
// its outcome; every waiter wakes at once.
struct Server::AudioFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void Fire() {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  }

  // True once fired; false when ctx ends first.
  bool Wait(const Context& ctx) {
    bool ended = false;  // guarded by mu; the context is not asked under mu
    auto reg = ctx.OnDone([this, &ended] {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return fired || ended; });
    return fired;
  }
};

namespace {

// The narration request's error reply.
void audioError(ResponseWriter& w, std::string_view message, int status) {
  ReplyJSONError(w, message, status);
}

std::string cacheKey(const std::string& slug, int64_t n, const std::string& voice, double speed) {
  return Format("%s/%d/%s/%.2f", slug, n, voice, speed);
}

}  // namespace

std::optional<std::string> Server::audioCached(const std::string& key) {
  auto it = audio_cache_.find(key);
  if (it == audio_cache_.end()) return std::nullopt;
  audio_lru_.splice(audio_lru_.begin(), audio_lru_, it->second);
  return it->second->second;
}

void Server::audioStore(const std::string& key, const std::string& filename) {
  if (auto it = audio_cache_.find(key); it != audio_cache_.end()) {
    it->second->second = filename;
    audio_lru_.splice(audio_lru_.begin(), audio_lru_, it->second);
    return;
  }
  audio_lru_.emplace_front(key, filename);
  audio_cache_.emplace(key, audio_lru_.begin());
  while (audio_cache_.size() > std::max<size_t>(opts_.audio_cache_entries, 1)) {
    audio_cache_.erase(audio_lru_.back().first);
    audio_lru_.pop_back();
  }
}

void Server::audioForget(const std::string& key, const std::string& filename) {
  auto it = audio_cache_.find(key);
  if (it == audio_cache_.end() || it->second->second != filename) return;
  audio_lru_.erase(it->second);
  audio_cache_.erase(it);
}

void Server::handleAudioGenerate(ResponseWriter& w, const Request& r) {
  const std::string slug = r.PathValue("slug");
  auto n = ParsePositive(r.PathValue("n"));
  if (!n) return audioError(w, "invalid chapter", 400);

  // A body that does not decode leaves the defaults; a key of the wrong
  // type is ignored on its own.
  std::string voice;
  double speed = 0;
  if (auto body = DecodeJSONBody(r.body); body && body->is_object()) {
    if (auto it = body->find("voice"); it != body->end() && it->is_string()) {
      voice = it->get<std::string>();
    }
    if (auto it = body->find("speed"); it != body->end() && it->is_number()) {
      speed = it->get<double>();
    }
  }
  if (voice.empty()) voice = kokoro_voice_;
  if (!(speed > 0)) speed = 1.0;
  const std::string key = cacheKey(slug, *n, voice, speed);

  // One holding of the lock decides: cached, someone else's flight, or ours.
  std::shared_ptr<AudioFlight> flight;
  {
    std::unique_lock<std::mutex> l(audio_mu_);
    if (auto filename = audioCached(key)) {
      l.unlock();
      return writeAudioResponse(w, slug, *n, voice, speed, *filename);
    }
    if (auto it = audio_in_flight_.find(key); it != audio_in_flight_.end()) {
      auto other = it->second;
      audio_waiting_.fetch_add(1);
      l.unlock();
      bool fired = other->Wait(r.ctx);
      audio_waiting_.fetch_sub(1);
      if (!fired) return audioError(w, "request cancelled", 503);
      std::optional<std::string> filename;
      {
        std::lock_guard<std::mutex> g(audio_mu_);
        filename = audioCached(key);
      }
      if (!filename) return audioError(w, "audio generation failed", 500);
      return writeAudioResponse(w, slug, *n, voice, speed, *filename);
    }
    flight = std::make_shared<AudioFlight>();
    audio_in_flight_.emplace(key, flight);
  }
  // On every way out, after the answer: the key leaves the in-flight map,
  // then its waiters wake.
  auto land = ScopeExit([this, &key, flight] {
    {
      std::lock_guard<std::mutex> l(audio_mu_);
      audio_in_flight_.erase(key);
    }
    flight->Fire();
  });

  auto chapter = writer_->ReadChapter(slug, *n);
  if (!chapter) return audioError(w, "chapter not found", 404);
  std::string text = stripMarkdown(*chapter);
  if (text.empty()) return audioError(w, "chapter text is empty", 422);
  if (kokoro_url_.empty()) return audioError(w, "kokoro not configured", 503);

  auto filename = generateSpeech(r.ctx, text, voice, speed);
  if (!filename) {
    log_->Error("kokoro speech generation failed",
                {{"slug", slug}, {"chapter", *n}, {"err", filename.error()}});
    return audioError(w, "speech generation failed", 502);
  }
  {
    std::lock_guard<std::mutex> l(audio_mu_);
    audioStore(key, *filename);
  }
  log_->Info("audio generated", {{"slug", slug}, {"chapter", *n}, {"filename", *filename}});
  writeAudioResponse(w, slug, *n, voice, speed, *filename);
}

Result<std::string> Server::generateSpeech(const Context& ctx, const std::string& text,
                                           const std::string& voice, double speed) {
  Json body = Json::object();
  body["input"] = text;
  body["model"] = "kokoro";
  body["response_format"] = "mp3";
  body["return_download_link"] = true;
  body["speed"] = speed;
  body["stream"] = false;
  body["voice"] = voice;

  UpstreamRequest req;
  req.method = "POST";
  req.url = kokoro_url_ + "/v1/audio/speech";
  req.headers = {"Content-Type: application/json"};
  req.body = EncodeJSON(body);
  if (auto st = UpstreamClient::CheckURL(req.url); !st) {
    return Fail(Errorf("build request: %w", st.error()));
  }

  int status = 0;
  std::string path;
  // The answer carries the audio itself; it is read to its end and dropped,
  // since the browser fetches the file through the proxy.
  auto end = kokoro_->Do(
      ctx, req,
      [&](int s, const Header& h) {
        status = s;
        path = h.Get("X-Download-Path");
        return true;
      },
      [](std::string_view) { return true; });
  if (!end) return Fail(Errorf("kokoro request: %w", end.error()));
  if (status != 200) return Fail(Errorf("kokoro status %d", status));
  if (path.empty()) return Fail("kokoro did not return X-Download-Path header");
  size_t slash = path.rfind('/');
  std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);
  if (filename.empty()) return Fail(Errorf("empty filename in X-Download-Path: %q", path));
  return filename;
}

void Server::writeAudioResponse(ResponseWriter& w, const std::string& slug, int64_t n,
                                const std::string& voice, double speed,
                                const std::string& filename) {
  Json reply = Json::object();
  reply["filename"] = filename;
  // The speed with the key's two decimals, so 1.25 finds its own entry;
  // slug and voice escaped, so "af_bella+af_sky" or a "?" arrive as sent.
  reply["url"] = Format("/ui/audio-proxy/%s/%d?voice=%s&speed=%.2f",
                        PercentEncode(slug, "-._~"), n, PercentEncode(voice, "-._~"), speed);
  WriteJSON(w, 200, reply);
}

void Server::handleAudioProxy(ResponseWriter& w, const Request& r) {
  const std::string slug = r.PathValue("slug");
  auto n = ParsePositive(r.PathValue("n"));
  if (!n) return NotFound(w);
  std::string voice = r.query.Get("voice");
  if (voice.empty()) voice = kokoro_voice_;
  double speed = 1.0;
  if (r.query.Has("speed")) {
    if (auto v = ParseFiniteFloat(r.query.Get("speed")); v && *v > 0) speed = *v;
  }
  const std::string key = cacheKey(slug, *n, voice, speed);

  // Only the cache: the proxy never starts a synthesis nor waits for one.
  std::string filename;
  {
    std::lock_guard<std::mutex> l(audio_mu_);
    auto cached = audioCached(key);
    if (!cached) {
      ReplyError(w, "audio not generated yet", 404);
      return;
    }
    filename = *cached;
  }

  UpstreamRequest req;
  req.url = kokoro_url_ + "/v1/download/" + filename;
  if (!UpstreamClient::CheckURL(req.url))
    return ReplyError(w, "failed to build proxy request", 500);

  // A browser seeks in a media file only where the server answers byte
  // ranges; the whole file is always fetched and the range cut from it, so
  // any speech server will do.
  std::optional<ByteRange> range;
  if (r.method == "GET") range = ParseByteRange(r.header.Get("Range"));

  int status = 0;
  bool began = false;
  bool client_gone = false;
  const bool head_only = r.method == "HEAD";
  int64_t skip = 0;                // bytes of the file before the range
  int64_t left = -1;               // bytes of the range still to send; -1: all
  auto end = kokoro_->Do(
      r.ctx, req,
      [&](int s, const Header& h) {
        status = s;
        if (s == 404) {
          // Kokoro no longer has the file (a restart, a clean-up): the
          // entry is dead, and the next request synthesises anew.
          std::lock_guard<std::mutex> l(audio_mu_);
          audioForget(key, filename);
        }
        if (s != 200) return false;
        std::string length = h.Get("Content-Length");
        const int64_t total = ParseDecimalInt(length).value_or(-1);  // -1: not known
        std::optional<ByteRange::Span> span;
        if (range && total >= 0) {
          span = range->Resolve(total);
          if (!span) {
            w.header().Set("Content-Range", Format("bytes */%d", total));
            ReplyError(w, "requested range not satisfiable", 416);
            began = true;
            return false;
          }
        }
        w.header().Set("Content-Type", "audio/mpeg");
        w.header().Set("Cache-Control", "public, max-age=3600");
        if (total >= 0) w.header().Set("Accept-Ranges", "bytes");
        if (span) {
          skip = span->first;
          left = span->last - span->first + 1;
          w.header().Set("Content-Range",
                         Format("bytes %d-%d/%d", span->first, span->last, total));
          w.header().Set("Content-Length", std::to_string(left));
          w.WriteHeader(206);
        } else {
          if (!length.empty()) w.header().Set("Content-Length", length);
          w.WriteHeader(200);
        }
        began = true;
        // A HEAD answer is complete with its headers.
        return !head_only;
      },
      // Each piece goes to the browser before the next is read: the
      // writer holds at most its buffer and waits while the browser is slow.
      [&](std::string_view data) {
        if (skip > 0) {
          size_t n = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(data.size())));
          skip -= static_cast<int64_t>(n);
          data.remove_prefix(n);
          if (data.empty()) return true;
        }
        if (left >= 0 && static_cast<int64_t>(data.size()) > left) {
          data = data.substr(0, static_cast<size_t>(left));
        }
        // Each piece leaves as it arrives: the player starts on the first.
        if (!w.Write(data) || !w.Flush()) {
          client_gone = true;
          return false;
        }
        if (left >= 0) {
          left -= static_cast<int64_t>(data.size());
          if (left == 0) return false;  // the range is complete
        }
        return true;
      });
  if (!end) return ReplyError(w, "kokoro download failed", 502);
  if (!began) return ReplyError(w, Format("kokoro returned %d", status), 502);
  // A download that broke off must not reach the browser as a whole file:
  // cut the connection rather than end the body cleanly.
  if (end->body_error && !client_gone && left != 0) throw ReplyAborted();
}

}  // namespace quillery::server
