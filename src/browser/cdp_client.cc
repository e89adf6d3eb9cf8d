// The DevTools strategy: one WebSocket connection per session, to
// Browserless's /devtools/browser or to a local Chromium's own endpoint.
//
// GetContent drives one page per session: a fresh target (a tab, closed on
// every way out), requests of the rejected resource types failed in the
// browser (the Fetch domain), the navigation, the wait for the request's
// selector and the document's HTML. Each step has a limit and every error
// names its step.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/gate.h"
#include "browser/address.h"
#include "browser/browser_client.h"
#include "browser/cdp_internal.h"
#include "browser/http_transport.h"
#include "browser/sem.h"

namespace quillery::browser {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Limits of the steps that the request does not bound.
constexpr auto kSetupLimit = 15s;  // the tab and its domains
constexpr auto kReadLimit = 15s;   // the document's HTML
constexpr auto kCloseLimit = 2s;   // closing the tab
// Limits of the steps the request bounds, when it gives 0.
constexpr int64_t kDefaultNavigationMs = 30000;
constexpr int64_t kDefaultSelectorMs = 30000;
// A page that does not answer this long after its own timer ended has hung.
constexpr auto kBusyPageGrace = 5s;
// Pause before asking again when a navigation replaced the page's scripts.
constexpr auto kRetryPause = 50ms;

// The protocol's names of the resource types a request may reject, as paused
// requests report them.
const std::map<std::string, std::string, std::less<>>& fetchResourceTypes() {
  static const auto* types = new std::map<std::string, std::string, std::less<>>{
      {"document", "Document"},
      {"stylesheet", "Stylesheet"},
      {"image", "Image"},
      {"media", "Media"},
      {"font", "Font"},
      {"script", "Script"},
      {"texttrack", "TextTrack"},
      {"xhr", "XHR"},
      {"fetch", "Fetch"},
      {"prefetch", "Prefetch"},
      {"eventsource", "EventSource"},
      {"websocket", "WebSocket"},
      {"manifest", "Manifest"},
      {"signedexchange", "SignedExchange"},
      {"ping", "Ping"},
      {"cspviolationreport", "CSPViolationReport"},
      {"preflight", "Preflight"},
      {"fedcm", "FedCM"},
      {"other", "Other"},
  };
  return *types;
}

// What GetContent does for one request, checked before any network work.
struct PagePlan {
  std::set<std::string> reject;  // Fetch domain names
  std::string lifecycle;         // the lifecycle event that ends the navigation
  int64_t navigation_ms = kDefaultNavigationMs;
  std::string selector;  // empty: no wait
  int64_t selector_ms = kDefaultSelectorMs;
  int64_t pause_ms = 0;
  bool best_attempt = false;
};

Result<PagePlan> planFor(const ContentRequest& req) {
  PagePlan plan;
  for (const auto& t : req.RejectResourceTypes) {
    auto it = fetchResourceTypes().find(t);
    if (it == fetchResourceTypes().end()) {
      return Fail(Format("cdp: reject resource types: unknown type %q", t));
    }
    plan.reject.insert(it->second);
  }
  const std::string wait_until = req.GotoOptions ? req.GotoOptions->WaitUntil : "";
  if (wait_until.empty() || wait_until == "load") {
    plan.lifecycle = "load";
  } else if (wait_until == "domcontentloaded") {
    plan.lifecycle = "DOMContentLoaded";
  } else if (wait_until == "networkidle0") {
    plan.lifecycle = "networkIdle";
  } else if (wait_until == "networkidle2") {
    plan.lifecycle = "networkAlmostIdle";
  } else {
    return Fail(Format("cdp: navigate %s: unknown waitUntil %q", req.URL, wait_until));
  }
  if (req.GotoOptions && req.GotoOptions->Timeout > 0) {
    plan.navigation_ms = req.GotoOptions->Timeout;
  }
  if (req.WaitFor && !req.WaitFor->Selector.empty()) {
    plan.selector = req.WaitFor->Selector;
    if (req.WaitFor->Timeout > 0) plan.selector_ms = req.WaitFor->Timeout;
  }
  plan.pause_ms = std::max<int64_t>(req.WaitForTimeout, 0);
  plan.best_attempt = req.BestAttempt;
  return plan;
}

Clock::time_point after(int64_t ms) { return Clock::now() + milliseconds(ms); }

std::string timedOut(int64_t ms) { return Format("timed out after %dms", ms); }

// A child of the caller's context that ends at a step's limit. A failure
// within the step is reported as the caller's own end when that came first,
// else as the step's time-out when the limit passed, else as it is.
class Step {
 public:
  Step(const Context& outer, Clock::time_point deadline, int64_t limit_ms)
      : outer_(outer), limit_ms_(limit_ms) {
    auto [c, cancel] = WithDeadline(outer, deadline);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~Step() { cancel_(); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  const Context& ctx() const { return ctx_; }

  Error cause(const Error& e) const {
    if (outer_.Err() || !ctx_.Err()) return e;
    return Error(timedOut(limit_ms_));
  }

 private:
  const Context& outer_;
  int64_t limit_ms_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// The document's HTML and the HTTP status its page came with (0 when the
// browser does not tell).
const char* kReadDocument =
    "(() => { let s = ''; if (document.doctype) s = new "
    "XMLSerializer().serializeToString(document.doctype); if (document.documentElement) s += "
    "document.documentElement.outerHTML; const nav = "
    "performance.getEntriesByType('navigation')[0]; return [nav && nav.responseStatus || 0, "
    "s]; })()";

// A promise of whether the selector matches within ms: at once, or when a
// change of the document makes it match.
std::string selectorProbe(const std::string& selector, int64_t ms) {
  return Format(
      "new Promise((resolve) => { const sel = %s; const found = () => "
      "document.querySelector(sel) !== null; if (found()) { resolve(true); return; } "
      "const obs = new MutationObserver(() => { if (found()) { obs.disconnect(); "
      "clearTimeout(timer); resolve(true); } }); const timer = setTimeout(() => { "
      "obs.disconnect(); resolve(false); }, %d); obs.observe(document, {childList: true, "
      "subtree: true, attributes: true}); })",
      JSONQuote(selector), ms);
}

// The first line of a script exception's description.
std::string exceptionText(const Json& details) {
  std::string text;
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    if (auto d = ex->find("description"); d != ex->end() && d->is_string()) {
      text = d->get<std::string>();
    }
  }
  if (text.empty()) {
    if (auto t = details.find("text"); t != details.end() && t->is_string()) {
      text = t->get<std::string>();
    }
  }
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "script exception" : text;
}

std::string stringField(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// One page driven through one connection. Events are handled as they are
// read, during any wait: every paused request is failed (a rejected type) or
// let go at once, without waiting for the browser's reply.
class PageLoad {
 public:
  // close_by_http closes a tab when the connection can no longer (a local
  // Chromium's /json/close); null where the browser goes with the connection.
  using TabCloser = std::function<void(const std::string& target_id)>;

  PageLoad(CDPEventConn& conn, const ContentRequest& req, const PagePlan& plan,
           TabCloser close_by_http)
      : conn_(conn), req_(req), plan_(plan), close_by_http_(std::move(close_by_http)) {}

  Result<std::string> Run(const Context& ctx) {
    conn_.OnEvent([this](const Context& c, const Json& ev) { handle(c, ev); });
    auto html = load(ctx);
    // The tab outlives the connection, so it is closed on every way out, also
    // when the caller's context has ended (hence a context of its own).
    if (!target_.empty()) {
      bool closed = false;
      if (!conn_.Broken()) {
        auto [c, cancel] = WithTimeout(Context::Background(), kCloseLimit);
        closed = conn_.Send(c, "Target.closeTarget", Json{{"targetId", target_}}).has_value();
        cancel();
      }
      if (!closed && close_by_http_) close_by_http_(target_);
    }
    return html;
  }

 private:
  Result<std::string> load(const Context& ctx) {
    if (auto s = setup(ctx); !s) return Fail(s.error());
    if (auto s = navigate(ctx); !s) return Fail(s.error());
    if (auto s = waitForSelector(ctx); !s) return Fail(s.error());
    if (auto s = pause(ctx); !s) return Fail(s.error());
    return readDocument(ctx);
  }

  Status setup(const Context& ctx) {
    const int64_t limit = milliseconds(kSetupLimit).count();
    Step st(ctx, after(limit), limit);
    auto failed = [&](const char* what, const Error& e) {
      return Fail(Errorf("cdp: %s: %w", what, st.cause(e)));
    };
    // The browser's default context: a context of its own per page would cost
    // the browser a new profile each time, and pages side by side wait for
    // each other's (several times slower in the benchmark).
    auto target = conn_.Send(st.ctx(), "Target.createTarget", Json{{"url", "about:blank"}});
    if (!target) return failed("create target", target.error());
    target_ = stringField(*target, "targetId");
    if (target_.empty()) return failed("create target", Error("no targetId in the reply"));
    auto attached = conn_.Send(st.ctx(), "Target.attachToTarget",
                               Json{{"targetId", target_}, {"flatten", true}});
    if (!attached) return failed("attach to target", attached.error());
    session_ = stringField(*attached, "sessionId");
    if (session_.empty()) return failed("attach to target", Error("no sessionId in the reply"));
    if (!plan_.reject.empty()) {
      // Every request is paused and decided on by its type: the browser's
      // filter knows only some of the types by name.
      auto fetch =
          page(st.ctx(), "Fetch.enable",
               Json{{"patterns",
                     Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
      if (!fetch) return failed("reject resource types", fetch.error());
    }
    auto events = page(st.ctx(), "Page.enable", nullptr);
    if (events) events = page(st.ctx(), "Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
    if (!events) return failed("enable page events", events.error());
    return {};
  }

  Status navigate(const Context& ctx) {
    const Clock::time_point deadline = after(plan_.navigation_ms);
    Step st(ctx, deadline, plan_.navigation_ms);
    auto failed = [&](const Error& e) {
      return Fail(Errorf("cdp: navigate %s: %w", req_.URL, st.cause(e)));
    };
    auto nav = page(st.ctx(), "Page.navigate", Json{{"url", req_.URL}});
    if (!nav) return failed(nav.error());
    if (std::string text = stringField(*nav, "errorText"); !text.empty()) {
      return failed(Error(text));
    }
    frame_ = stringField(*nav, "frameId");
    loader_ = stringField(*nav, "loaderId");
    // Lifecycle events that came before the reply named no loader yet.
    for (const auto& [frame, loader] : seen_) {
      if (frame == frame_ && (loader_.empty() || loader == loader_)) loaded_ = true;
    }
    // The wait itself is soft, so that a best attempt can go on with the
    // page as far as it came.
    auto done = conn_.Await(ctx, deadline, [this] { return loaded_ || failure_.has_value(); });
    if (!done) return failed(done.error());
    if (failure_) return failed(*failure_);
    if (!*done && !plan_.best_attempt) return failed(Error(timedOut(plan_.navigation_ms)));
    return {};
  }

  Status waitForSelector(const Context& ctx) {
    if (plan_.selector.empty()) return {};
    const Clock::time_point deadline = after(plan_.selector_ms);
    auto failed = [&](const Error& e) {
      return Fail(Errorf("cdp: wait for selector %q: %w", plan_.selector, e));
    };
    for (;;) {
      if (failure_) return failed(*failure_);
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      // The page's own timer ends the question; a page that does not answer
      // by a while after it has hung.
      Step st(ctx, Clock::now() + left + kBusyPageGrace,
              milliseconds(left + kBusyPageGrace).count());
      bool exception = false;
      auto found = evaluate(st.ctx(), selectorProbe(plan_.selector, left.count()), &exception);
      if (found) {
        if (*found == true) return {};
        continue;
      }
      if (exception || conn_.Broken() || ctx.Err()) return failed(st.cause(found.error()));
      // A navigation replaced the page's scripts under the question; ask again.
      if (auto s = quietly(ctx, Clock::now() + kRetryPause); !s) return failed(s.error());
    }
    if (plan_.best_attempt) return {};
    return failed(Error(Format("not found within %dms", plan_.selector_ms)));
  }

  // The request's plain wait, answering paused requests meanwhile.
  Status pause(const Context& ctx) {
    if (plan_.pause_ms <= 0) return {};
    if (auto s = quietly(ctx, after(plan_.pause_ms)); !s) {
      return Fail(Errorf("cdp: wait %dms: %w", plan_.pause_ms, s.error()));
    }
    return {};
  }

  Result<std::string> readDocument(const Context& ctx) {
    const int64_t limit = milliseconds(kReadLimit).count();
    Step st(ctx, after(limit), limit);
    auto failed = [&](const Error& e) { return Fail(Errorf("cdp: read document: %w", e)); };
    for (;;) {
      if (failure_) return failed(*failure_);
      bool exception = false;
      auto html = evaluate(st.ctx(), kReadDocument, &exception);
      if (html) {
        if (!html->is_array() || html->size() != 2 || !(*html)[0].is_number_integer() ||
            !(*html)[1].is_string()) {
          return failed(Error("the page has no document"));
        }
        // An error page is a failed fetch, as it is for a plain GET, so that
        // callers retry it rather than read it.
        if (const int64_t status = (*html)[0].get<int64_t>(); status >= 400) {
          return failed(Error(Format("the page answered with status %d", status)));
        }
        return (*html)[1].get<std::string>();
      }
      if (exception || conn_.Broken() || st.ctx().Err()) return failed(st.cause(html.error()));
      if (auto s = quietly(st.ctx(), Clock::now() + kRetryPause); !s) {
        return failed(st.cause(s.error()));
      }
    }
  }

  // A command to the page's session.
  Result<Json> page(const Context& ctx, std::string_view method, const Json& params) {
    return conn_.SendToSession(ctx, session_, method, params);
  }

  // The value of a page expression, awaited when it is a promise. A script
  // exception fails with its text and sets *exception.
  Result<Json> evaluate(const Context& ctx, const std::string& expression, bool* exception) {
    auto r =
        page(ctx, "Runtime.evaluate",
             Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!r) return Fail(r.error());
    if (auto ex = r->find("exceptionDetails"); ex != r->end() && ex->is_object()) {
      *exception = true;
      return Fail(Error(exceptionText(*ex)));
    }
    auto result = r->find("result");
    if (result == r->end() || !result->is_object()) return Json();
    auto value = result->find("value");
    return value == result->end() ? Json() : *value;
  }

  // Handles events until `until`, or until the page fails.
  Status quietly(const Context& ctx, Clock::time_point until) {
    auto r = conn_.Await(ctx, until, [this] { return failure_.has_value(); });
    if (!r) return Fail(r.error());
    if (failure_) return Fail(*failure_);
    return {};
  }

  void handle(const Context& ctx, const Json& ev) {
    const std::string method = stringField(ev, "method");
    const Json params = ev.contains("params") ? ev["params"] : Json::object();
    if (method == "Target.detachedFromTarget" && stringField(params, "sessionId") == session_) {
      failure_ = Error("the page was closed");
      return;
    }
    if (stringField(ev, "sessionId") != session_) return;
    if (method == "Fetch.requestPaused") {
      const std::string id = stringField(params, "requestId");
      // A failed write breaks the connection, which the wait in progress
      // then reports.
      if (plan_.reject.count(stringField(params, "resourceType")) > 0) {
        (void)conn_.Notify(ctx, session_, "Fetch.failRequest",
                           Json{{"requestId", id}, {"errorReason", "BlockedByClient"}});
      } else {
        (void)conn_.Notify(ctx, session_, "Fetch.continueRequest", Json{{"requestId", id}});
      }
    } else if (method == "Page.lifecycleEvent" && stringField(params, "name") == plan_.lifecycle) {
      const std::string frame = stringField(params, "frameId");
      const std::string loader = stringField(params, "loaderId");
      if (frame_.empty()) {
        seen_.emplace_back(frame, loader);
      } else if (frame == frame_ && (loader_.empty() || loader == loader_)) {
        loaded_ = true;
      }
    } else if (method == "Inspector.targetCrashed") {
      failure_ = Error("the page crashed");
    }
  }

  CDPEventConn& conn_;
  const ContentRequest& req_;
  const PagePlan& plan_;
  TabCloser close_by_http_;
  std::string target_;
  std::string session_;
  std::string frame_;
  std::string loader_;
  // Lifecycle events of the awaited name read before the navigation's reply.
  std::vector<std::pair<std::string, std::string>> seen_;
  bool loaded_ = false;
  std::optional<Error> failure_;
};

class cdpClient : public BrowserClient {
 public:
  cdpClient(Config cfg, DialOptions opts)
      : cfg_(std::move(cfg)),
        opts_(std::move(opts)),
        probe_(TransportOptions{opts_.handshake_timeout, std::nullopt}),
        sem_(makeSem(cfg_.MaxConcurrent)) {}

  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    auto plan = planFor(req);
    if (!plan) return Fail(plan.error());
    std::string html;
    auto st =
        session(ctx, req.URL, [&](const Context& c, CDPEventConn& conn, bool local) -> Status {
          PageLoad::TabCloser closer;
          if (local) closer = [this](const std::string& id) { closeByHTTP(id); };
          auto got = PageLoad(conn, req, *plan, std::move(closer)).Run(c);
          if (!got) return Fail(got.error());
          html = std::move(*got);
          return {};
        });
    if (!st) return Fail(st.error());
    return html;
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("CDP client does not support /scrape; use NewScrapeClient");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyCDP); }

  Status CDPSession(const Context& ctx, std::string_view page_url,
                    const CDPSessionFunc& fn) override {
    return session(ctx, page_url, [&](const Context& c, CDPEventConn& conn, bool) -> Status {
      return fn(c, conn);
    });
  }

 private:
  // The slot is held from before the address is looked up and the dial until
  // the connection is closed. fn learns whether the browser is a local
  // Chromium.
  template <typename Fn>
  Status session(const Context& ctx, std::string_view page_url, const Fn& fn) {
    auto slot = sem_->Hold(ctx);
    if (!slot) return Fail(Errorf("cdp: semaphore: %w", slot.error()));
    const auto id = probeBrowserID(ctx);
    const std::string url = id ? ChromiumDevToolsURL(cfg_, *id) : DevToolsURL(cfg_, page_url);
    auto conn = DialCDP(ctx, url, opts_);
    if (!conn) {
      return Fail(Errorf("cdp: dial %s: %w", RedactToken(url, cfg_.Token), conn.error()));
    }
    Status result = fn(ctx, **conn, id.has_value());
    (void)(*conn)->Close();
    conn->reset();
    return result;
  }

  // Chromium's HTTP endpoint closes a tab whatever became of the connection.
  void closeByHTTP(const std::string& target_id) const {
    HttpExchange x;
    x.method = "GET";
    x.url = EndpointURL(cfg_, "/json/close/" + target_id);
    auto [c, cancel] = WithTimeout(Context::Background(), kCloseLimit);
    (void)probe_.Do(c, x);
    cancel();
  }

  // The browser id when BaseURL is a local Chromium's own endpoint (it
  // answers /json/version with its browser's address); nullopt for
  // Browserless. Only the id is taken from the answer: the connection goes to
  // BaseURL's own host, whatever host the answer names.
  std::optional<std::string> probeBrowserID(const Context& ctx) const {
    HttpExchange x;
    x.method = "GET";
    x.url = cfg_.BaseURL + "/json/version";
    if (!HttpTransport::CheckURL(x.url, x.url)) return std::nullopt;
    auto resp = probe_.Do(ctx, x);
    if (!resp || resp->status != 200 || resp->body_error) return std::nullopt;
    auto j = ParseJSON(resp->body);
    if (!j) return std::nullopt;
    const std::string ws = stringField(*j, "webSocketDebuggerUrl");
    if (ws.empty()) return std::nullopt;
    return ChromiumBrowserID(ws);
  }

  const Config cfg_;
  const DialOptions opts_;
  const HttpTransport probe_;
  const std::unique_ptr<Gate> sem_;
};

}  // namespace

std::shared_ptr<BrowserClient> NewCDPClientWithDial(Config cfg, DialOptions opts) {
  return std::make_shared<cdpClient>(std::move(cfg), std::move(opts));
}

std::shared_ptr<BrowserClient> NewCDPClient(Config cfg) {
  return NewCDPClientWithDial(std::move(cfg), DialOptions{});
}

}  // namespace quillery::browser
