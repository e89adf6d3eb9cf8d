#include "http/reply.h"
#include "server/server.h"
#include "http/timeout_handler.h"

namespace quillery::server {

using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::TimeoutHandler;

// The route table in its fixed order. Each page and narration route adds its
// line here, at its place in the order, when its handler is written.
Status Server::registerRoutes(Router& mux) {
  // Quick routes answer from what is kept in memory and may be tried on the
  // connection's I/O thread; each hands off by itself when it has to render
  // or compress. Every other route always runs on a handler thread.
  constexpr bool kQuick = true;
  struct Route {
    const char* pattern;
    Handler handler;
    bool quick = false;
  };
  const Route routes[] = {
      {"GET /health", route(&Server::handleHealth), kQuick},
      {"GET /login", route(&Server::handleLoginPage)},
      {"POST /login", route(&Server::handleLogin)},
      {"POST /logout", route(&Server::handleLogout)},
      {"POST /scrape", route(&Server::handleScrapeCatalogue)},
      {"POST /scrape/book", route(&Server::handleScrapeBook)},
      {"DELETE /scrape", route(&Server::handleScrapeCancel)},
      // Also answers every GET path no other route names.
      {"GET /", route(&Server::handleHome), kQuick},
      {"GET /scrape", route(&Server::handleScrape)},
      {"GET /ranking", route(&Server::handleRanking)},
      {"POST /ranking/refresh", route(&Server::handleRankingRefresh)},
      {"GET /ranking/view", route(&Server::handleRankingView)},
      {"GET /ranking/covers/{slug}", route(&Server::handleRankingCover)},
      {"GET /books/{slug}", route(&Server::handleBook)},
      {"GET /books/{slug}/chapters/{n}", route(&Server::handleChapter), kQuick},
      {"GET /books/{slug}/drawer", route(&Server::handleDrawer), kQuick},
      {"GET /books/{slug}/chapters-page", route(&Server::handleBookChaptersPage)},
      {"POST /ui/scrape/book", route(&Server::handleUIScrapeBook)},
      {"GET /ui/scrape/status", route(&Server::handleUIScrapeStatus)},
      {"POST /ui/scrape/cancel", route(&Server::handleUIScrapeCancel)},
      {"GET /ui/ranking/status", route(&Server::handleRankingStatus)},
      {"GET /updates", route(&Server::handleUpdates)},
      {"POST /ui/updates/check", route(&Server::handleUICheckNow)},
      {"GET /ui/updates/status", route(&Server::handleUIUpdateStatus)},
      {"GET /ui/chapter-text/{slug}/{n}", route(&Server::handleChapterText)},
      {"POST /ui/audio/{slug}/{n}", audioTimeLimit(route(&Server::handleAudioGenerate))},
      {"GET /ui/audio-proxy/{slug}/{n}", route(&Server::handleAudioProxy)},
      {"GET /books/{slug}/epub", route(&Server::handleBookEPUB)},
      {"GET /books/{slug}/epub/{count}", route(&Server::handleBookEPUB)},
      {"GET /books/{slug}/cover", route(&Server::handleBookCover)},
      {"GET /books/{slug}/thumbnail", route(&Server::handleBookThumbnail)},
      {"GET /opds", route(&Server::handleOPDSRoot)},
      {"GET /opds/books", route(&Server::handleOPDSBooks)},
      {"GET /opds/recent", route(&Server::handleOPDSRecent)},
      {"GET /opds/popular", route(&Server::handleOPDSPopular)},
      {"GET /opds/search", route(&Server::handleOPDSSearch)},
      {"GET /opds/search.xml", route(&Server::handleOPDSSearchDescription)},
      {"GET /assets/{name}", route(&Server::handleAsset), kQuick},
      {"GET /manifest.webmanifest", route(&Server::handleManifest), kQuick},
      {"GET /api/progress", route(&Server::handleProgressAll)},
      {"GET /api/progress/{slug}", route(&Server::handleProgressGet)},
      {"PUT /api/progress/{slug}", route(&Server::handleProgressPut)},
      // The same, for navigator.sendBeacon, which can only POST.
      {"POST /api/progress/{slug}", route(&Server::handleProgressPut)},
      {"DELETE /api/progress/{slug}", route(&Server::handleProgressDelete)},
      {"POST /kosync/users/create", route(&Server::handleKosyncCreate)},
      {"GET /kosync/users/auth", route(&Server::handleKosyncAuth)},
      {"PUT /kosync/syncs/progress", route(&Server::handleKosyncPush)},
      {"GET /kosync/syncs/progress/{document}", route(&Server::handleKosyncPull)},
  };
  for (const auto& r : routes) {
    if (auto st = mux.Handle(r.pattern, r.quick ? r.handler : http::OnHandlerThread(r.handler)); !st) {
      return st;
    }
  }
  mux.SetJSONErrors(JSONRoute);
  mux.SetNotFound(http::OnHandlerThread([this](ResponseWriter& w, const Request& r) {
    RespondError(w, r, page_assets_, 404, "");
  }));
  return {};
}

void Server::handleAsset(ResponseWriter& w, const Request& r) {
  assets_.Serve(w, r, r.PathValue("name"));
}

void Server::handleManifest(ResponseWriter& w, const Request& r) { assets_.ServeManifest(w, r); }

Handler Server::audioTimeLimit(Handler h) {
  // A narration may take minutes; at shutdown it ends at once instead of
  // holding the grace period.
  h = [this, h = std::move(h)](ResponseWriter& w, const Request& r) {
    auto [ctx, cancel] = WithCancel(r.ctx);
    auto reg = stopping_.OnDone([c = cancel] { c(); });
    Request mine = r;
    mine.ctx = ctx;
    h(w, mine);
    cancel();
  };
  return TimeoutHandler(std::move(h), opts_.audio_time_limit,
                        R"({"error":"audio generation timed out"})", audio_threads_,
                        opts_.http.write_timeout, "application/json");
}

}  // namespace quillery::server
