/*
 * Starts and cancels scrape jobs for the JSON routes, with a second start refused while one runs.
 * Both start handlers prepare a copy of ocfg_ and go through runAsync to startJob, which packs
 * runJob and its bookkeeping into callbacks for jobs_. The job then runs on its own context while
 * the client already has its answer. Its outcome reaches the JobReport in job_, which is swapped
 * with mu_ held.
 */
#include <system_error>
#include <thread>
#include <utility>

#include "base/scope_exit.h"
#include "base/url.h"
#include "http/reply.h"
#include "server/server.h"

namespace quillery::server {

using http::DecodeJSONBody;
using http::ReplyError;
using http::Request;
using http::ResponseWriter;
using http::WriteJSON;

namespace {

std::string effectivePort(const URL& u, const Authority& a) {
  if (!a.port.empty()) return a.port;
  // An unwritten port becomes 443 for https and 80 for any other scheme, so an https address with
  // :443 equals one without a port.
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

bool SourceSiteAddress(std::string_view source_url, std::string_view url) {
  auto src = ParseURL(source_url);
  auto got = ParseURL(TrimSpace(url));
  if (!src || !got || !got->has_authority) return false;
  if (got->scheme != "http" && got->scheme != "https") return false;
  auto sa = SplitAuthority(src->authority);
  auto ga = SplitAuthority(got->authority);
  // An address with a user name before its host is refused, even when the host matches.
  if (!sa || !ga || !ga->userinfo.empty()) return false;
  std::string want = ToLower(sa->host), host = ToLower(ga->host);
  if (want.starts_with("www.")) want.erase(0, 4);
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty() || host != want) return false;
  // The same port, or each scheme's own (the site's http address sends on
  // to its https one).
  if (effectivePort(*got, *ga) == effectivePort(*src, *sa)) return true;
  // Reached when the ports differ. An http address against an https site gives 80 and 443 and
  // passes if neither port is written; with :8080 written it fails.
  return ga->port.empty() && sa->port.empty();
}

std::string SourceSiteHost(std::string_view source_url) {
  auto src = ParseURL(source_url);
  // A source that does not parse is returned whole, so the error message still has something to
  // name.
  if (!src) return std::string(source_url);
  auto a = SplitAuthority(src->authority);
  return a ? (a->port.empty() ? a->host : a->host + ":" + a->port) : src->authority;
}

bool Server::ScrapeRunning() const {
  // The lock covers just the question, so the answer may be out of date once the caller has it.
  MutexLock l(mu_);
  jobs_.AssertHeld();
  return jobs_.Running();
}

void Server::handleScrapeCatalogue(ResponseWriter& w, const Request&) {
  orchestrator::Config cfg = ocfg_;
  // The empty address sets this job apart from a single book's, and startJob copies it into the
  // report.
  cfg.SingleBookURL.clear();
  runAsync(w, std::move(cfg));
}

void Server::handleScrapeBook(ResponseWriter& w, const Request& r) {
  std::string url;
  if (auto body = DecodeJSONBody(r.body); body && body->is_object()) {
    auto it = body->find("url");
    // A url of another type fails the whole body.
    if (it != body->end() && it->is_string()) url = it->get<std::string>();
  }
  // A body that does not parse, is no object, or has a missing, empty or non-string url ends here
  // with the same 400.
  if (url.empty()) {
    ReplyJSONError(w, R"(request body must be JSON with "url" field)", 400);
    return;
  }
  if (!SourceSiteAddress(siteURL(), url)) {
    // Checked before anything is fetched: a book is only ever taken from
    // the source site.
    ReplyJSONError(w, "url must be an address of " + SourceSiteHost(siteURL()), 400);
    return;
  }
  orchestrator::Config cfg = ocfg_;
  cfg.SingleBookURL = std::move(url);
  runAsync(w, std::move(cfg));
}

void Server::handleScrapeCancel(ResponseWriter& w, const Request&) {
  if (!cancelJob()) {
    ReplyJSONError(w, "no scrape job is running", 404);
    return;
  }
  // cancelJob has already waited by now: 200 means the job is gone, 202 that it is still stopping.
  WriteJSON(w, ScrapeRunning() ? 202 : 200, Json{{"status", "cancelled"}});
}

bool Server::cancelJob() {
  if (!jobs_.Cancel()) return false;
  log_->Info("scrape job cancelled", {});
  // The job stops at its next wait; the answer says whether it has.
  MutexLock l(mu_);
  jobs_.AssertHeld();
  // The wait ends after one second at the latest. Its result is not needed, since true here means
  // cancelled, not stopped.
  jobs_.WaitIdle(l, Clock::now() + std::chrono::seconds(1));
  return true;
}

void Server::runAsync(ResponseWriter& w, orchestrator::Config cfg) {
  // The empty ui_url makes runJob log a failure without an address.
  switch (startJob(std::move(cfg), "")) {
    case JobStart::kBusy:
      ReplyJSONError(w, "a scrape job is already running", 409);
      return;
    case JobStart::kFailed:
      ReplyJSONError(w, "failed to start scrape job", 500);
      return;
    case JobStart::kStarted:
      WriteJSON(w, 202, Json{{"status", "accepted"}});
      return;
  }
}

Server::JobStart Server::startJob(orchestrator::Config cfg, std::string ui_url) {
  auto report = std::make_shared<JobReport>();
  // Read before cfg is moved into job.run below.
  report->url = cfg.SingleBookURL;
  // These two are shared between callbacks: previous carries the old report from on_start to
  // on_fail, and error carries the text from run to on_end.
  auto previous = std::make_shared<std::shared_ptr<JobReport>>();
  auto error = std::make_shared<std::string>();
  std::string why;
  JobRunner::Job job;
  job.on_start = [this, report, previous] {
    mu_.AssertHeld();
    *previous = std::exchange(job_, report);
  };
  job.run = [this, cfg = std::move(cfg), url = std::move(ui_url), report,
             error](const Context& ctx) { *error = runJob(ctx, cfg, url, report); };
  job.on_end = [report, error] {
    report->finished = true;
    report->error = std::move(*error);
  };
  // why is a local captured by reference, so this callback must not run after startJob has
  // returned.
  job.on_fail = [this, previous, &why](const std::string& what) {
    mu_.AssertHeld();
    // Puts the earlier report back, so a job that never started does not hide the last one's
    // result.
    job_ = std::move(*previous);
    why = what;
  };
  // The reply leaves only when the handler returns, so starting the job
  // first changes nothing for the client.
  switch (jobs_.TryStart(std::move(job))) {
    case JobRunner::Start::kBusy:
      return JobStart::kBusy;
    case JobRunner::Start::kFailed:
      log_->Error("scrape job failed", {{"err", why}});
      return JobStart::kFailed;
    case JobRunner::Start::kStarted:
      break;
  }
  return JobStart::kStarted;
}

std::string Server::runJob(const Context& job_ctx, orchestrator::Config cfg,
                           const std::string& ui_url, const std::shared_ptr<JobReport>& report) {
  std::string error;
  // The job's own context, not the request's: the job outlives the request.
  auto [ctx, cancel] = WithTimeout(job_ctx, opts_.job_deadline);
  // Runs on every way out of the function, so the timeout context is released after a failure too.
  auto release = ScopeExit([c = cancel] { c(); });
  // Keeps the text for the return value and logs it; ui_url decides which message is logged.
  auto fail = [&](const LogAttr& err, std::string text) {
    error = std::move(text);
    if (ui_url.empty()) {
      log_->Error("scrape job failed", {err});
    } else {
      log_->Error("UI scrape job failed", {{"url", ui_url}, err});
    }
  };
  try {
    // The cover comes with the scrape, so that feeds and downloads find it.
    cfg.OnBook = [this](const Context& c, const scraper::BookMeta& m) { covers_.Get(c, m); };
    auto orch = orchestrator::New(std::move(cfg), novel_, log_, report->progress);
    if (auto st = orch->Run(ctx); !st) fail({"err", st.error()}, st.error().message());
  } catch (const std::exception& e) {
    fail({"err", std::string(e.what())}, e.what());
  }
  return error;
}

}  // namespace quillery::server
