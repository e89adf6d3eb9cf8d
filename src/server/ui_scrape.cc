#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "server/render.h"
#include "server/reply.h"
#include "server/scrape_pill.h"
#include "server/server.h"

namespace quillery::server {

std::string scrapeStatusHTML(std::string_view state, std::string_view msg) {
  std::string_view colours = "text-red-300 bg-red-950 border-red-800";
  std::string_view polling;
  std::string_view dot = "bg-red-400";
  if (state == "running") {
    colours = "text-amber-300 bg-amber-950 border-amber-800";
    polling =
        "data-hx-get=\"/ui/scrape/status\" data-hx-trigger=\"every 3s\" data-hx-target=\"this\" "
        "data-hx-swap=\"outerHTML\"";
    dot = "bg-amber-400 animate-pulse";
  } else if (state == "busy") {
    colours = "text-yellow-300 bg-yellow-950 border-yellow-800";
    dot = "bg-yellow-400";
  } else if (state == "done") {
    colours = "text-green-300 bg-green-950 border-green-800";
    dot = "bg-green-400";
  }
  std::string span = "<span class=\"inline-block w-2 h-2 rounded-full ";
  span.append(dot);
  span.append(" mr-2\"></span>");
  return Format(
      "<div class=\"flex items-center text-sm px-3 py-2 rounded-lg border %s\" %s>%s%s</div>",
      colours, polling, span, EscapeHTML(msg));
}

void Server::handleUIScrapeBook(ResponseWriter& w, const Request& r) {
  std::string url(TrimSpace(r.FormValue("url")));
  if (url.empty()) {
    renderFragment(w, scrapeStatusHTML("error", "Please enter a book URL."));
    return;
  }
  orchestrator::Config cfg = ocfg_;
  cfg.SingleBookURL = url;
  switch (startJob(std::move(cfg), url)) {
    case JobStart::kBusy:
      renderFragment(w, scrapeStatusHTML("busy", "A scrape job is already running. Please wait."));
      return;
    case JobStart::kFailed:
      renderFragment(w, scrapeStatusHTML("error", "Could not start the scrape job."));
      return;
    case JobStart::kStarted:
      renderFragment(w, scrapeStatusHTML("running", "Scraping " + url + "…"));
      return;
  }
}

void Server::handleUIScrapeStatus(ResponseWriter& w, const Request&) {
  if (ScrapeRunning()) {
    renderFragment(w, scrapeStatusHTML("running", "Scraping in progress…"));
  } else {
    renderFragment(w, scrapeStatusHTML("done", "Done! Refresh the page to see new books."));
  }
}

}  // namespace quillery::server
