/*
 * Starts, reports and cancels a scrape job from the browser, answering with one HTML pill built by
 * scrapeStatusHTML. A form post starts the job and returns a running pill, which asks the status
 * route again each second and is replaced by the reply. While the job runs the reply is another
 * running pill; once it has ended the pill carries no polling, so the requests stop by themselves.
 * The job's report is shared with the running job: its end and error are copied under mu_, its
 * progress counters read after the lock is let go.
 */
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "server/render.h"
#include "http/reply.h"
#include "server/scrape_pill.h"
#include "server/server.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;

// Takes plain text: state, msg, href and link_text are escaped here, so a caller that escapes
// first would show the entities. The path in href must already be percent-encoded, as EscapeHTML
// covers markup only.
std::string scrapeStatusHTML(std::string_view state, std::string_view msg, std::string_view href,
                             std::string_view link_text) {
  // These defaults are the look of a failure; a state that the chain below does not name keeps
  // them.
  std::string_view colours = "text-red-300 bg-red-950 border-red-800";
  std::string_view polling;
  std::string_view dot = "bg-red-400";
  std::string_view role = "role=\"alert\"";
  if (state == "running") {
    colours = "text-amber-300 bg-amber-950 border-amber-800";
    // The swap replaces the whole pill, polling attributes included, so a reply in another state
    // ends the polling.
    polling =
        " data-hx-get=\"/ui/scrape/status\" data-hx-trigger=\"every 1s\" data-hx-target=\"this\" "
        "data-hx-swap=\"outerHTML\"";
    dot = "bg-amber-400 animate-pulse";
    role = "role=\"status\"";
  } else if (state == "busy") {
    colours = "text-yellow-300 bg-yellow-950 border-yellow-800";
    dot = "bg-yellow-400";
    role = "role=\"status\"";
  } else if (state == "done") {
    colours = "text-green-300 bg-green-950 border-green-800";
    dot = "bg-green-400";
    role = "role=\"status\"";
  }
  std::string link;
  if (!href.empty()) {
    std::string h = EscapeHTML(href);
    link = Format(
        " <a href=\"%s\" data-hx-get=\"%s\" data-hx-target=\"#main-content\" "
        "data-hx-swap=\"innerHTML\" "
        "data-hx-push-url=\"true\" class=\"ml-1 font-semibold underline\">%s</a>",
        h, h, EscapeHTML(link_text));
  }
  // A running job can be stopped from its pill.
  std::string_view cancel;
  if (state == "running") {
    // The button finds its pill by the class scrape-pill, which the outer div below must therefore
    // keep.
    cancel =
        "<button type=\"button\" data-hx-post=\"/ui/scrape/cancel\" "
        "data-hx-target=\"closest .scrape-pill\" data-hx-swap=\"outerHTML\" "
        "class=\"ml-auto rounded border border-amber-700 px-2 py-0.5 text-xs font-semibold "
        "hover:bg-amber-900\">Cancel</button>";
  }
  return Format(
      "<div class=\"scrape-pill flex flex-wrap items-center gap-x-1 text-sm px-3 py-2 rounded-lg "
      "border %s\" data-state=\"%s\" %s%s><span class=\"inline-block w-2 h-2 rounded-full %s "
      "mr-1\" aria-hidden=\"true\"></span><span class=\"min-w-0 break-words\">%s</span>%s%s</div>",
      colours, EscapeHTML(state), role, polling, dot, EscapeHTML(msg), link, cancel);
}

// Refusals are sent as ordinary pills, since htmx by default does not swap in a reply with an
// error status.
void Server::handleUIScrapeBook(ResponseWriter& w, const Request& r) {
  std::string url(TrimSpace(r.FormValue("url")));
  if (url.empty()) {
    renderFragment(w, scrapeStatusHTML("error", "Please enter a book URL."));
    return;
  }
  if (!SourceSiteAddress(siteURL(), url)) {
    renderFragment(w, scrapeStatusHTML("error", "Only book addresses of " +
                                                    SourceSiteHost(siteURL()) +
                                                    " can be added."));
    return;
  }
  // The job gets its own copy, so the address set here does not stay in ocfg_ and turn a later
  // catalogue run into a single-book one.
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

namespace {

std::string chapters(int64_t n) { return Format("%d chapter%s", n, n == 1 ? "" : "s"); }

}  // namespace

void Server::handleUIScrapeStatus(ResponseWriter& w, const Request&) {
  std::shared_ptr<JobReport> job;
  bool finished = false;
  std::string error;
  {
    // The shared pointer keeps this report alive after the lock, even if job_ is replaced;
    // finished and error are copied together so they belong to one moment.
    MutexLock l(mu_);
    job = job_;
    if (job) {
      finished = job->finished;
      error = job->error;
    }
  }
  if (!job) {
    renderFragment(w, scrapeStatusHTML("idle", "No scrape has been started."));
    return;
  }
  const auto& p = *job->progress;
  // The book a single-book job is about; for the catalogue, the last begun.
  orchestrator::BookReport book;
  // The last report wins; with none, book stays empty and the name falls back to the address or
  // the catalogue.
  for (auto& b : p.Reports()) book = std::move(b);
  const int64_t listed = p.listed, saved = p.saved, skipped = p.skipped, failed = p.failed;
  const int64_t books_failed = p.books_failed;
  std::string name = !book.Title.empty() ? book.Title
                     : !job->url.empty() ? job->url
                                         : "the catalogue";
  if (!finished) {
    std::string msg = "Scraping " + name + "…";
    if (listed > 0) {
      // Skipped chapters count as saved: 10 saved and 30 skipped of 50 listed reads "40 of 50
      // chapters saved".
      msg = Format("Scraping %s: %d of %d chapters saved", name, saved + skipped, listed);
      if (failed > 0) msg += Format(", %d failed", failed);
    }
    renderFragment(w, scrapeStatusHTML("running", msg));
    return;
  }
  // A single book that yielded nothing usable failed, whatever the run said.
  if (error.empty() && books_failed > 0 && !job->url.empty()) error = book.Error;
  // With 5 listed, none saved or skipped and 5 failed, the error is "none of the 5 chapters could
  // be saved"; one saved chapter is enough to report the job as done.
  if (error.empty() && !job->url.empty() && listed > 0 && saved + skipped == 0 && failed > 0) {
    error = Format("none of the %s could be saved", chapters(listed));
  }
  if (!error.empty()) {
    std::string msg = "Failed: " + error;
    std::string href;
    // A failed job links to its book only when there are chapters to open.
    if (!book.Slug.empty() && saved + skipped > 0) href = "/books/" + EscapePathSegment(book.Slug);
    renderFragment(w, scrapeStatusHTML("error", msg, href, href.empty() ? "" : "Open the book"));
    return;
  }
  std::string msg = Format("Done: %d of %d chapters saved", saved + skipped, listed);
  if (failed > 0) msg += Format(", %d failed", failed);
  // An empty address marks a catalogue job, whose message replaces the one above.
  if (job->url.empty()) {
    msg = Format("Done: %s saved", chapters(saved));
    if (books_failed > 0)
      msg += Format(", %d book%s failed", books_failed, books_failed == 1 ? "" : "s");
    renderFragment(w, scrapeStatusHTML("done", msg, "/", "Open the library"));
    return;
  }
  std::string href = book.Slug.empty() ? "/" : "/books/" + EscapePathSegment(book.Slug);
  renderFragment(w,
                 scrapeStatusHTML("done", msg, href,
                                  book.Title.empty() ? "Open the library" : "Open " + book.Title));
}

void Server::handleUIScrapeCancel(ResponseWriter& w, const Request&) {
  if (!cancelJob()) {
    renderFragment(w, scrapeStatusHTML("done", "No scrape is running."));
    return;
  }
  // This pill does not poll, so the message stays in place while the job winds down.
  renderFragment(w, scrapeStatusHTML("error", "Cancelled. The chapters saved so far are kept."));
}

}  // namespace quillery::server
