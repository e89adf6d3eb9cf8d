#include "server/server.h"
#include "server/upstream.h"

#include <system_error>
#include <thread>

#include "base/queue.h"
#include "base/scope_exit.h"
#include "http/compress.h"
#include "http/reply.h"

namespace quillery::server {

using http::CompressingWriter;
using http::Handler;
using http::HttpServer;
using http::Request;
using http::ResponseWriter;
using http::WriteJSON;
using http::ServerClosedError;

std::shared_ptr<Server> New(std::string addr, orchestrator::Config ocfg,
                            std::shared_ptr<scraper::NovelScraper> novel,
                            std::shared_ptr<Logger> log, std::string kokoroURL,
                            std::string kokoroVoice, Options opts) {
  ocfg.SingleBookURL.clear();
  return std::shared_ptr<Server>(new Server(std::move(addr), std::move(ocfg), std::move(novel),
                                            std::move(log), std::move(kokoroURL),
                                            std::move(kokoroVoice), std::move(opts)));
}

Server::Server(std::string addr, orchestrator::Config ocfg,
               std::shared_ptr<scraper::NovelScraper> novel, std::shared_ptr<Logger> log,
               std::string kokoroURL, std::string kokoroVoice, Options opts)
    : addr_(std::move(addr)),
      ocfg_(std::move(ocfg)),
      novel_(std::move(novel)),
      log_(log ? std::move(log) : Logger::Discard()),
      writer_(writer::New(ocfg_.StaticRoot)),
      kokoro_url_(std::move(kokoroURL)),
      kokoro_voice_(std::move(kokoroVoice)),
      kokoro_(std::make_unique<UpstreamClient>()),
      opts_(std::move(opts)),
      access_(
          [&] {
            AccessOptions a = opts_.access;
            if (a.key_dir.empty()) a.key_dir = ocfg_.StaticRoot;
            a.trust_proxy = opts_.trust_proxy;  // one rule for the checks and the feeds
            return a;
          }(),
          log_),
      assets_(StaticAssets::Load(opts_.assets_dir, *log_)),
      page_assets_(PageAssets{assets_.HeadMarkup()}),
      library_(writer_) {}

Server::~Server() {
  if (listener_.joinable()) listener_.join();
  // Destroying the core ends the contexts of requests still running and
  // waits for their handlers.
  http_.reset();
  stopThreads();
}

void Server::stopThreads() {
  // Handlers that overran their limit have had their context ended with
  // their request's (the core is gone by now); the jobs are cancelled here.
  jobs_.Stop();
  ranking_.Stop();
  audio_threads_.Join();
}

// The handler holds the Server by plain pointer: every thread that can run
// it (the core's handler threads, audio_threads_) is joined in ~Server
// before any member goes.
Handler Server::route(Method m) {
  return [this, m](ResponseWriter& w, const Request& r) { (this->*m)(w, r); };
}

Status Server::ListenAndServe(const Context& ctx) {
  if (started_) return Fail("server: ListenAndServe called twice");
  started_ = true;
  if (auto st = registerRoutes(mux_); !st) return st;
  // KOReader's sync sends only its own user and key: a valid pair stands in
  // for the password on the sync routes. Registering still needs the
  // password, so that nobody else on the network makes himself a user.
  access_.SetStandIn([this](const Request& r) -> std::optional<bool> {
    if (!r.path.starts_with("/kosync/") || r.path == "/kosync/users/create") return std::nullopt;
    std::string user = r.header.Get("x-auth-user");
    std::string key = r.header.Get("x-auth-key");
    if (user.empty() || key.empty()) return std::nullopt;
    return sync_users_.Authorized(user, key);
  });
  HttpOptions core = opts_.http;
  // Every route either answers from memory or hands off (registerRoutes).
  core.try_on_io_thread = true;
  if (!core.json_errors) core.json_errors = JSONRoute;
  http_ = std::make_unique<HttpServer>(
      core,
      [this](ResponseWriter& w, Request& r) {
        // Checking a password or a sync user's key is slow on purpose.
        if (r.header.Has("Authorization") || r.header.Has("x-auth-user")) {
          http::RequireHandlerThread(r);
        }
        // Refusals and login pages are text replies too.
        CompressingWriter cw(w, r);
        if (access_.Admit(cw, r)) mux_.Serve(cw, r);
        cw.Finish();
      },
      log_);

  // Room for one: the listening task never waits to hand over its result,
  // even when nobody reads it any more.
  auto errs = std::make_shared<Queue<Error>>(1);
  listener_ = std::thread([this, errs] {
    Status st = http_->Listen(addr_);
    if (st) {
      if (opts_.on_listening) opts_.on_listening(http_->Port());
      st = http_->Serve();
    }
    errs->TrySend(st ? ServerClosedError() : st.error());
  });
  log_->Info("HTTP server listening", {{"addr", addr_}});

  // Timed update checks, while the server serves.
  auto [timerCtx, stopTimer] = WithCancel(ctx);
  std::jthread timer;
  if (opts_.update_interval > Clock::duration::zero()) {
    try {
      timer = std::jthread([this, c = timerCtx] { updateTimer(c); });
    } catch (const std::system_error& e) {
      log_->Error("update checks off: cannot start their timer", {{"err", std::string(e.what())}});
    }
  }
  auto stop_timer = ScopeExit([&] {
    stopTimer();
    if (timer.joinable()) timer.join();
  });

  auto got = errs->Receive(ctx);
  if (got && *got) return Fail(**got);

  // The jobs and narrations wind down while the requests drain.
  stopping_pair_.second();
  jobs_.Cancel();
  ranking_.Cancel();
  // A fresh context: the one we were given has ended.
  auto [grace, cancel] = WithTimeout(Context::Background(), opts_.shutdown_grace);
  Status st = http_->Shutdown(grace);
  cancel();
  // Past the grace period what still runs is cut: the core's end ends the
  // contexts of the requests left and waits for their handlers, so that the
  // threads below see their contexts end too.
  if (listener_.joinable()) listener_.join();
  http_.reset();
  stop_timer.Release();
  stopTimer();
  if (timer.joinable()) timer.join();
  stopThreads();
  return st;
}

void Server::handleHealth(ResponseWriter& w, const Request&) {
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

}  // namespace quillery::server
