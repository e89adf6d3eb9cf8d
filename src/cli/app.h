// The command line: settings from the environment, the usage text, and the
// dispatch of the three commands over the wired-up clients, adapter and
// library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "browser/browser_client.h"

namespace quillery::cli {

// Reads a variable; an unset one reads as "".
using EnvFunc = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

inline constexpr std::chrono::nanoseconds kDefaultUpdateInterval = std::chrono::hours(12);

// A duration written as Go writes one: an optional sign, then one or more
// decimal numbers (fractions allowed) each with a unit ns, us, µs, ms, s, m
// or h ("6h", "1h30m", "1.5h", "300ms"); "0" alone is zero. nullopt for
// anything else, a negative value, or one past what int64 nanoseconds hold.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Every setting, read once at start.
struct Settings {
  std::string BaseURL;    // BROWSERLESS_URL
  std::string Token;      // BROWSERLESS_TOKEN
  int64_t MaxConcurrent;  // BROWSERLESS_MAX_CONCURRENT
  std::chrono::nanoseconds Timeout;  // BROWSERLESS_TIMEOUT; 0: each strategy's default
  std::string Strategy;     // BROWSERLESS_STRATEGY, lower-cased
  std::string URLStrategy;  // BROWSERLESS_URL_STRATEGY, lower-cased
  std::string StaticRoot;   // SCRAPER_STATIC_ROOT
  int64_t Workers;          // SCRAPER_WORKERS
  std::string SourceURL;    // SCRAPER_SOURCE_URL; empty: the site's own address
  std::string HTTPAddr;     // SCRAPER_HTTP_ADDR
  int64_t MaxRequests;      // SCRAPER_HTTP_MAX_REQUESTS: requests `serve` handles at once
  std::string KokoroURL;    // KOKORO_URL
  std::string KokoroVoice;  // KOKORO_VOICE
  std::string AssetsDir;    // SCRAPER_ASSETS_DIR; empty: the compiled-in htmx
  std::vector<std::string> AllowedHosts;  // SCRAPER_ALLOWED_HOSTS, comma-separated
  std::string Password;                   // SCRAPER_PASSWORD; empty: none
  std::string PasswordFile;               // SCRAPER_PASSWORD_FILE, read by `serve`
  bool KosyncRegistration;  // SCRAPER_KOSYNC_REGISTRATION set: new sync users always welcome
  // SCRAPER_UPDATE_INTERVAL: how often `serve` checks the library; 0: never.
  std::chrono::nanoseconds UpdateInterval = kDefaultUpdateInterval;
  // SCRAPER_TRUST_PROXY: set (and not "0" or "false") when a reverse proxy
  // in front names the client's origin in X-Forwarded-Proto/-Host.
  bool TrustProxy = false;
};

// The password `serve` asks for: SCRAPER_PASSWORD, else the first line of
// SCRAPER_PASSWORD_FILE (an error when that file cannot be read or holds an
// empty line), else none.
Result<std::string> ServePassword(const Settings& s);

inline constexpr const char* kDefaultBrowserlessURL = "http://localhost:3030";

Settings ReadSettings(const EnvFunc& env, int ncpu);

// The logger's level from LOG_LEVEL; a value that does not read as a level
// writes a warning line to `warn` and gives info.
int LogLevelFromEnv(FILE* warn, const EnvFunc& env = ProcessEnv);

std::string UsageText(int ncpu);

// The fetch client for a strategy name (already lower-cased); any name but
// "cdp", "direct" and "scrape" gives the content client.
std::shared_ptr<browser::BrowserClient> newBrowserClient(const std::string& strategy,
                                                        const browser::Config& cfg);

// Runs the command named by args[0] (args exclude the program name). With no
// arguments, prints the usage text to standard error.
Status Run(const std::vector<std::string>& args, const Context& ctx,
           const std::shared_ptr<Logger>& log, const EnvFunc& env = ProcessEnv);

}  // namespace quillery::cli
