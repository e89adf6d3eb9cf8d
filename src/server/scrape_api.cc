#include <system_error>
#include <thread>
#include <utility>

#include "server/reply.h"
#include "server/server.h"

namespace quillery::server {

bool Server::ScrapeRunning() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

void Server::handleScrapeCatalogue(ResponseWriter& w, const Request&) {
  orchestrator::Config cfg = ocfg_;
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
  if (url.empty()) {
    ReplyError(w, R"({"error":"request body must be JSON with \"url\" field"})", 400);
    return;
  }
  orchestrator::Config cfg = ocfg_;
  cfg.SingleBookURL = std::move(url);
  runAsync(w, std::move(cfg));
}

void Server::runAsync(ResponseWriter& w, orchestrator::Config cfg) {
  switch (startJob(std::move(cfg), "")) {
    case JobStart::kBusy:
      ReplyError(w, R"({"error":"a scrape job is already running"})", 409);
      return;
    case JobStart::kFailed:
      ReplyError(w, R"({"error":"failed to start scrape job"})", 500);
      return;
    case JobStart::kStarted:
      WriteJSON(w, 202, Json{{"status", "accepted"}});
      return;
  }
}

Server::JobStart Server::startJob(orchestrator::Config cfg, std::string ui_url) {
  auto report = std::make_shared<JobReport>();
  report->url = cfg.SingleBookURL;
  std::shared_ptr<JobReport> previous;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) return JobStart::kBusy;
    running_ = true;
    previous = std::exchange(job_, report);
  }
  // The reply leaves only when the handler returns, so starting the task
  // first changes nothing for the client, and a task that cannot start
  // does not leave the flag set for good.
  try {
    std::thread([self = shared_from_this(), cfg = std::move(cfg), url = std::move(ui_url), report] {
      self->runJob(cfg, url, report);
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      job_ = std::move(previous);
    }
    log_->Error("scrape job failed", {{"err", std::string(e.what())}});
    return JobStart::kFailed;
  }
  return JobStart::kStarted;
}

void Server::runJob(orchestrator::Config cfg, const std::string& ui_url,
                    const std::shared_ptr<JobReport>& report) {
  std::string error;
  // Runs last on every way out.
  struct ClearFlag {
    Server* s;
    JobReport* report;
    std::string* error;
    ~ClearFlag() {
      std::lock_guard<std::mutex> l(s->mu_);
      s->running_ = false;
      report->finished = true;
      report->error = std::move(*error);
    }
  } clear{this, report.get(), &error};
  // Neither the request's nor the server's: the job outlives both.
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.job_deadline);
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  auto fail = [&](const LogAttr& err, std::string text) {
    error = std::move(text);
    if (ui_url.empty()) {
      log_->Error("scrape job failed", {err});
    } else {
      log_->Error("UI scrape job failed", {{"url", ui_url}, err});
    }
  };
  try {
    auto orch = orchestrator::New(std::move(cfg), novel_, log_, report->progress);
    if (auto st = orch->Run(ctx); !st) fail({"err", st.error()}, st.error().message());
  } catch (const std::exception& e) {
    fail({"err", std::string(e.what())}, e.what());
  }
}

}  // namespace quillery::server
