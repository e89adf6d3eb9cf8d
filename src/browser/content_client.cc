// The Browserless REST strategies: POST /content for a page's HTML and
// POST /scrape for the elements matching a list of selectors.
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/gate.h"
#include "browser/address.h"
#include "browser/browser_client.h"
#include "browser/http_transport.h"
#include "browser/sem.h"

namespace quillery::browser {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(90);

// What both REST clients share: the gate and one POST of a JSON body.
class RestCall {
 public:
  RestCall(const Config& cfg, std::string_view prefix, std::string_view path)
      : cfg_(cfg),
        prefix_(prefix),
        url_(EndpointURL(cfg, path)),
        shown_(RedactToken(url_, cfg.Token)),
        http_(TransportOptions{TimeoutOr(cfg.Timeout, kDefaultTimeout), std::nullopt}),
        sem_(makeSem(cfg.MaxConcurrent)) {}

  // The body of a 200 answer; every other outcome is an error in the
  // prefix's family. `read_failure` names the step for an unreadable body.
  Result<std::string> Post(const Context& ctx, const Json& body, std::string_view read_failure) {
    auto slot = sem_->Hold(ctx);
    if (!slot) return Fail(Errorf("%s: semaphore: %w", prefix_, slot.error()));
    if (auto s = HttpTransport::CheckURL(url_, shown_); !s) {
      return Fail(Errorf("%s: build request: %w", prefix_, s.error()));
    }
    HttpExchange x;
    x.method = "POST";
    x.url = url_;
    x.display_url = shown_;
    x.headers = {"Content-Type: application/json"};
    x.body = EncodeJSON(body);
    auto resp = http_.Do(ctx, x);
    if (!resp) return Fail(Errorf("%s: do request: %w", prefix_, resp.error()));
    if (resp->status != 200) {
      return Fail(
          Errorf("%s: unexpected status %d: %s", prefix_, resp->status, BodyExcerpt(resp->body)));
    }
    if (resp->body_error) {
      return Fail(Errorf("%s: %s: %w", prefix_, read_failure, *resp->body_error));
    }
    return std::move(resp->body);
  }

 private:
  const Config cfg_;
  const std::string prefix_;
  const std::string url_;
  const std::string shown_;  // url_ with the token masked
  const HttpTransport http_;
  const std::unique_ptr<Gate> sem_;
};

// Whether an attribute name can be written back into a start tag as it is.
bool plainAttributeName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '>' || c == '/' || c == '=' ||
        c == '<') {
      return false;
    }
  }
  return true;
}

std::string escapeAttribute(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// The document from a /scrape answer for the selector "html": its first
// result's attributes and inner HTML inside an html element, after the
// HTML5 doctype (the answer carries none).
Result<std::string> documentFromScrape(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  const Json* data = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end() && it->is_array()) data = &*it;
  }
  if (data == nullptr) return Fail("no \"data\" list in the answer");
  for (const auto& entry : *data) {
    if (!entry.is_object() || entry.value("selector", Json()) != "html") continue;
    auto results = entry.find("results");
    if (results == entry.end() || !results->is_array() || results->empty()) {
      return Fail("the page has no html element");
    }
    const Json& el = (*results)[0];
    auto inner = el.is_object() ? el.find("html") : el.end();
    if (!el.is_object() || inner == el.end() || !inner->is_string()) {
      return Fail("no \"html\" text in the result for \"html\"");
    }
    std::string out = "<!DOCTYPE html><html";
    if (auto attrs = el.find("attributes"); attrs != el.end() && attrs->is_array()) {
      for (const auto& a : *attrs) {
        if (!a.is_object()) continue;
        auto name = a.find("name");
        auto value = a.find("value");
        if (name == a.end() || !name->is_string()) continue;
        const std::string n = name->get<std::string>();
        if (!plainAttributeName(n)) continue;
        out += ' ';
        out += n;
        out += "=\"";
        if (value != a.end() && value->is_string())
          out += escapeAttribute(value->get<std::string>());
        out += '"';
      }
    }
    out += '>';
    out += inner->get<std::string>();
    out += "</html>";
    return out;
  }
  return Fail("no result for the selector \"html\"");
}

class contentClient : public BrowserClient {
 public:
  explicit contentClient(Config cfg) : cfg_(std::move(cfg)), call_(cfg_, "content", "/content") {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("content client does not support CDP; use NewCDPClient");
  }

  Result<ScrapeResponse> ScrapePage(const Context&, const ScrapeRequest&) override {
    return Fail("content client does not support /scrape; use NewScrapeClient");
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyContent); }

  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    return call_.Post(ctx, ToJSON(req), "read body");
  }

 private:
  const Config cfg_;
  RestCall call_;
};

class scrapeClient : public BrowserClient {
 public:
  explicit scrapeClient(Config cfg) : cfg_(std::move(cfg)), call_(cfg_, "scrape", "/scrape") {}

  Status CDPSession(const Context&, std::string_view, const CDPSessionFunc&) override {
    return Fail("scrape client does not support CDP; use NewCDPClient");
  }

  // Asks /scrape for the page's html element and rebuilds the document from
  // it, so the page reads as through /content. The request's other settings
  // travel as the keys /content knows them by.
  Result<std::string> GetContent(const Context& ctx, const ContentRequest& req) override {
    ScrapeRequest sr{req.URL, std::vector<ScrapeElement>{{"html", 0}}, req.WaitFor,
                     req.GotoOptions};
    Json body = ToJSON(sr);
    if (req.WaitForTimeout != 0) body["waitForTimeout"] = req.WaitForTimeout;
    if (!req.RejectResourceTypes.empty()) body["rejectResourceTypes"] = req.RejectResourceTypes;
    if (req.BestAttempt) body["bestAttempt"] = true;
    auto answer = call_.Post(ctx, body, "decode response");
    if (!answer) return Fail(answer.error());
    auto page = documentFromScrape(*answer);
    if (!page) return Fail(Errorf("scrape: decode response: %w", page.error()));
    return std::move(*page);
  }

  browser::Strategy Strategy() const override { return std::string(kStrategyScrape); }

  Result<ScrapeResponse> ScrapePage(const Context& ctx, const ScrapeRequest& req) override {
    auto body = call_.Post(ctx, ToJSON(req), "decode response");
    if (!body) return Fail(body.error());
    auto decoded = DecodeScrapeResponse(*body);
    if (!decoded) return Fail(Errorf("scrape: decode response: %w", decoded.error()));
    return std::move(*decoded);
  }

 private:
  const Config cfg_;
  RestCall call_;
};

}  // namespace

std::shared_ptr<BrowserClient> NewContentClient(Config cfg) {
  return std::make_shared<contentClient>(std::move(cfg));
}

std::shared_ptr<BrowserClient> NewScrapeClient(Config cfg) {
  return std::make_shared<scrapeClient>(std::move(cfg));
}

}  // namespace quillery::browser
