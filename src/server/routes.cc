#include "server/reply.h"
#include "server/server.h"
#include "server/timeout_handler.h"

namespace quillery::server {

// The route table in its fixed order. Each page and narration route adds its
// line here, at its place in the order, when its handler is written.
Status Server::registerRoutes(Router& mux) {
  struct Route {
    const char* pattern;
    Handler handler;
  };
  const Route routes[] = {
      {"GET /health", route(&Server::handleHealth)},
      {"POST /scrape", route(&Server::handleScrapeCatalogue)},
      {"POST /scrape/book", route(&Server::handleScrapeBook)},
      // Answers every GET path no other route names; the home page takes
      // this place when it is written, and until then nothing is found.
      {"GET /", NotFoundHandler()},
  };
  for (const auto& r : routes) {
    if (auto st = mux.Handle(r.pattern, r.handler); !st) return st;
  }
  return {};
}

Handler Server::audioTimeLimit(Handler h) const {
  return TimeoutHandler(std::move(h), opts_.audio_time_limit,
                        R"({"error":"audio generation timed out"})", opts_.http.write_timeout);
}

}  // namespace quillery::server
