// The request and response records of the fetch contract and their JSON.
//
// ContentRequest and ScrapeRequest are sent as the bodies of the Browserless
// REST calls; ScrapeResponse is what /scrape answers. Keys are written in
// field order, compact, with the optional keys left out as each field says.
// All times are in milliseconds. Plain values; the functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillery::browser {

// A selector the service waits for. "timeout" is left out when 0.
struct WaitForSelector {
  std::string Selector;
  int64_t Timeout = 0;

  bool operator==(const WaitForSelector&) const = default;
};

// Navigation settings. "timeout" is left out when 0, "waitUntil" when empty.
struct GotoOptions {
  int64_t Timeout = 0;
  std::string WaitUntil;

  bool operator==(const GotoOptions&) const = default;
};

// One page to fetch. The direct strategy reads only URL.
struct ContentRequest {
  std::string URL;
  std::optional<WaitForSelector> WaitFor;
  int64_t WaitForTimeout = 0;
  std::vector<std::string> RejectResourceTypes;
  std::optional<browser::GotoOptions> GotoOptions;
  bool BestAttempt = false;

  bool operator==(const ContentRequest&) const = default;
};

// One selector to scrape, and also one decoded result object (only its
// "selector" and "timeout" keys are kept).
struct ScrapeElement {
  std::string Selector;
  int64_t Timeout = 0;

  bool operator==(const ScrapeElement&) const = default;
};

// The body of a /scrape call. Elements is written as null when absent and as
// [] when present but empty.
struct ScrapeRequest {
  std::string URL;
  std::optional<std::vector<ScrapeElement>> Elements;
  std::optional<WaitForSelector> WaitFor;
  std::optional<browser::GotoOptions> GotoOptions;

  bool operator==(const ScrapeRequest&) const = default;
};

struct ScrapeResult {
  std::string Selector;
  std::vector<ScrapeElement> Results;

  bool operator==(const ScrapeResult&) const = default;
};

struct ScrapeResponse {
  std::vector<ScrapeResult> Data;

  bool operator==(const ScrapeResponse&) const = default;
};

Json ToJSON(const WaitForSelector& w);
Json ToJSON(const browser::GotoOptions& g);
Json ToJSON(const ContentRequest& r);
Json ToJSON(const ScrapeElement& e);
Json ToJSON(const ScrapeRequest& r);

// Reads one JSON value as a ScrapeResponse. Keys the records do not name are
// ignored; a value of the wrong type for a named key fails the whole body;
// null stands for an absent value.
Result<ScrapeResponse> DecodeScrapeResponse(std::string_view body);

}  // namespace quillery::browser
