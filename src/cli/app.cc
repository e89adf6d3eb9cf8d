/*
 * Turns the process environment and the argument list into one run of a command. ReadSettings
 * fills a Settings through the small fallback helpers, and Run builds from it two browser clients,
 * the library writer, the site adapter and the cover store, then branches on the command name. run
 * and refresh share one scrape closure, update checks the library and records a history, and serve
 * hands the same parts to the HTTP server. Variables are read through an EnvFunc, so a caller can
 * supply its own. Stale temporaries are cleared before a command starts its work.
 */
#include "cli/app.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/cpu.h"
#include "base/format.h"
#include "base/text.h"
#include "browser/browser_client.h"
#include "cli/progress.h"
#include "novelfire/scraper.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/update_check.h"
#include "server/covers.h"
#include "server/server.h"
#include "writer/update_history.h"
#include "writer/writer.h"

namespace quillery::cli {

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to every caller.
std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

std::string envOr(const EnvFunc& env, const char* name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

// Whatever ParsePositive does not accept gives the fallback without a message, so a mistyped
// number runs with the default.
int64_t positiveOr(const EnvFunc& env, const char* name, int64_t fallback) {
  auto v = ParsePositive(env(name));
  return v ? *v : fallback;
}

}  // namespace

// Reads number and unit pairs from the front and adds them up in nanoseconds. "1h30m" gives 1 *
// 3600e9, then 30 * 60e9 on top, 5.4e12 in total.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit, also as "+0" or "-0". "5" alone gets as
  // far as the unit lookup and fails there with an empty unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    long double ns;
  };
  // The microsecond unit is listed three times because Unicode has two look-alike letters for it,
  // the micro sign and the Greek mu, beside the plain "us".
  static constexpr Unit kUnits[] = {{"ns", 1},         {"us", 1e3}, {"\u00b5s", 1e3},
                                    {"\u03bcs", 1e3}, {"ms", 1e6}, {"s", 1e9},
                                    {"m", 60e9},       {"h", 3600e9}};
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool any = false;
    while (i < s.size() && digit(s[i])) ++i, any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && digit(s[i])) ++i, any = true;
    }
    // At least one digit is needed on either side of the point: "1.h" and ".5h" pass, while ".h"
    // and "h" do not.
    if (!any) return std::nullopt;
    std::string number(s.substr(0, i));
    // The unit runs up to the next digit or point, so blanks become part of it: "6 h" looks up "
    // h" and is refused. A second point, as in "1.5.2s", leaves an empty unit and is refused too.
    size_t u = i;
    while (u < s.size() && !digit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (!found) return std::nullopt;
    total += std::stold(number) * found->ns;
    s.remove_prefix(u);
  }
  // The sign is judged only after the sum is known, so "-0s" still reads as zero.
  if (negative && total != 0) return std::nullopt;
  // Checked before the cast, since converting a floating value outside the range of int64_t is
  // undefined. A fraction of a nanosecond is then cut off: "1.5ns" gives 1.
  if (total >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Settings ReadSettings(const EnvFunc& env, int ncpu) {
  Settings s;
  s.BaseURL = envOr(env, "BROWSERLESS_URL", kDefaultBrowserlessURL);
  s.Token = env("BROWSERLESS_TOKEN");
  s.MaxConcurrent = positiveOr(env, "BROWSERLESS_MAX_CONCURRENT", 5);
  s.Timeout = std::chrono::nanoseconds(0);
  if (auto secs = ParsePositive(env("BROWSERLESS_TIMEOUT"))) {
    // Values past what a signed 64-bit count of nanoseconds holds are capped.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000;
    // The assignment multiplies by 1e9. The cap of 9223372036 seconds is the largest whole number
    // whose product still fits.
    s.Timeout = std::chrono::seconds(*secs > kMaxSecs ? kMaxSecs : *secs);
  }
  // Lower-cased here because newBrowserClient compares names exactly; "CDP" as it stands would get
  // the content client.
  s.Strategy = ToLower(envOr(env, "BROWSERLESS_STRATEGY", "direct"));
  s.URLStrategy = ToLower(envOr(env, "BROWSERLESS_URL_STRATEGY", "content"));
  s.StaticRoot = envOr(env, "SCRAPER_STATIC_ROOT", "./static/books");
  s.Workers = positiveOr(env, "SCRAPER_WORKERS", ncpu);
  s.SourceURL = env("SCRAPER_SOURCE_URL");
  s.HTTPAddr = envOr(env, "SCRAPER_HTTP_ADDR", ":8080");
  s.MaxRequests = positiveOr(env, "SCRAPER_HTTP_MAX_REQUESTS",
                             static_cast<int64_t>(http::HttpOptions::kDefaultMaxHandlers));
  s.KokoroURL = env("KOKORO_URL");
  s.KokoroVoice = envOr(env, "KOKORO_VOICE", "af_bella");
  s.AssetsDir = env("SCRAPER_ASSETS_DIR");
  // An unreadable value keeps the 12 hour default. No logger is at hand here, so the serve branch
  // of Run parses the text again to warn about it.
  if (auto d = ParseDuration(env("SCRAPER_UPDATE_INTERVAL"))) s.UpdateInterval = *d;
  std::string hosts = env("SCRAPER_ALLOWED_HOSTS");
  // The bound includes hosts.size() so that the piece after the last comma is visited too. With
  // "a, ,b" the pieces are "a", a blank and "b", and the blank one is dropped; an empty variable
  // yields one empty piece and no host.
  for (size_t from = 0; from <= hosts.size();) {
    size_t comma = hosts.find(',', from);
    if (comma == std::string::npos) comma = hosts.size();
    std::string_view name = TrimSpace(std::string_view(hosts).substr(from, comma - from));
    if (!name.empty()) s.AllowedHosts.emplace_back(name);
    from = comma + 1;
  }
  s.Password = env("SCRAPER_PASSWORD");
  s.TrustProxy = !TrimSpace(env("SCRAPER_TRUST_PROXY")).empty() && env("SCRAPER_TRUST_PROXY") != "0" &&
                 ToLower(env("SCRAPER_TRUST_PROXY")) != "false";
  s.PasswordFile = env("SCRAPER_PASSWORD_FILE");
  // Any text turns this on, "0" and "false" included, unlike SCRAPER_TRUST_PROXY above.
  s.KosyncRegistration = !env("SCRAPER_KOSYNC_REGISTRATION").empty();
  return s;
}

Result<std::string> ServePassword(const Settings& s) {
  // A password given directly wins, and the file is then not even opened. With neither set this
  // returns the empty string, which means no password.
  if (!s.Password.empty() || s.PasswordFile.empty()) return s.Password;
  std::ifstream in(s.PasswordFile);
  std::string line;
  if (!in) return Fail(Errorf("read SCRAPER_PASSWORD_FILE %s: cannot open it", s.PasswordFile));
  std::getline(in, line);
  // getline strips only the line feed, so a file with CRLF line ends would otherwise leave a
  // carriage return in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An error rather than an empty result, because an empty password would make serve run without
  // one although a file was configured.
  if (line.empty()) {
    return Fail(Errorf("read SCRAPER_PASSWORD_FILE %s: the first line is empty", s.PasswordFile));
  }
  return line;
}

int LogLevelFromEnv(FILE* warn, const EnvFunc& env) {
  std::string v = env("LOG_LEVEL");
  if (v.empty()) return kLevelInfo;
  if (auto level = ParseLevel(v)) return *level;
  std::string line = Format("invalid LOG_LEVEL %q, using info\n", v);
  std::fwrite(line.data(), 1, line.size(), warn);
  std::fflush(warn);
  return kLevelInfo;
}

// ncpu is passed in so that the default shown for SCRAPER_WORKERS is the number ReadSettings falls
// back to.
std::string UsageText(int ncpu) {
  // One line per setting, in the order the README's table lists them.
  struct Line {
    const char* name;
    std::string meaning;
  };
  const Line lines[] = {
      {"BROWSERLESS_URL", std::string("Browserless base URL (default: ") + kDefaultBrowserlessURL + ")"},
      {"BROWSERLESS_TOKEN", "Browserless API token (default: none)"},
      {"BROWSERLESS_STRATEGY", "direct|content|scrape|cdp, else content (default: direct)"},
      {"BROWSERLESS_URL_STRATEGY", "the same, for chapter-list pages (default: content)"},
      {"BROWSERLESS_MAX_CONCURRENT", "simultaneous fetches per client (default: 5)"},
      {"BROWSERLESS_TIMEOUT",
       "seconds per HTTP exchange (default: 30 direct, 90 content and scrape)"},
      {"SCRAPER_STATIC_ROOT", "library directory (default: ./static/books)"},
      {"SCRAPER_WORKERS", "chapter workers (default: NumCPU = " + std::to_string(ncpu) + ")"},
      {"SCRAPER_SOURCE_URL",
       "base address of the source site (default: " + std::string(novelfire::kDefaultBaseURL) + ")"},
      {"SCRAPER_HTTP_ADDR", "listen address of serve (default: :8080)"},
      {"SCRAPER_ASSETS_DIR", "folder with an htmx build to serve (default: the built-in one)"},
      {"SCRAPER_UPDATE_INTERVAL", "serve's library checks, e.g. 6h or 90m (default: 12h, 0: off)"},
      {"SCRAPER_HTTP_MAX_REQUESTS",
       "requests serve works on at once (default: " +
           std::to_string(server::HttpOptions::kDefaultMaxHandlers) + ")"},
      {"SCRAPER_TRUST_PROXY", "set when a reverse proxy sits in front (default: off)"},
      {"SCRAPER_ALLOWED_HOSTS", "more host names serve answers to, comma-separated (default: none)"},
      {"SCRAPER_PASSWORD", "password for every route but /health (default: none)"},
      {"SCRAPER_PASSWORD_FILE", "file whose first line is the password (default: none)"},
      {"SCRAPER_KOSYNC_REGISTRATION", "any value lets new KOReader sync users register (default: off)"},
      {"KOKORO_URL", "Kokoro-FastAPI base URL (default: none, narration off)"},
      {"KOKORO_VOICE", "default narration voice (default: af_bella)"},
      {"LOG_LEVEL", "debug|info|warn|error, e.g. warn+1 (default: info)"},
  };
  std::string u;
  u += "quillery scraper\n";
  u += "\n";
  u += "Commands:\n";
  u += "  run [--url <book-url>]   One-shot: scrape full catalogue, or a single book\n";
  u += "  refresh <slug>           Re-scrape a book from its saved source_url\n";
  u += "  update                   Check every book of the library for new chapters\n";
  u += "  serve                    Serve the library, the reading pages and the scrape API\n";
  u += "\n";
  u += "Environment variables (an empty value counts as unset):\n";
  for (const auto& l : lines) {
    std::string name = l.name;
    // Pads names to a column of 29, and a longer name still keeps one blank before its meaning.
    // KOKORO_URL has 10 characters and gets 19 blanks.
    name.resize(std::max<size_t>(name.size() + 1, 29), ' ');
    u += "  " + name + l.meaning + "\n";
  }
  return u;
}

std::shared_ptr<browser::BrowserClient> newBrowserClient(const std::string& strategy,
                                                        const browser::Config& cfg) {
  if (strategy == "cdp") return browser::NewCDPClient(cfg);
  if (strategy == "direct") return browser::NewDirectHTTPClient(cfg);
  if (strategy == "scrape") return browser::NewScrapeClient(cfg);
  return browser::NewContentClient(cfg);
}

// Settings, clients and library are set up before the command name is checked, so the branches
// below only differ in what they do with them. Having no arguments counts as success.
Status Run(const std::vector<std::string>& args, const Context& ctx,
           const std::shared_ptr<Logger>& log, const EnvFunc& env) {
  int ncpu = NumCPU();
  if (args.empty()) {
    std::string u = UsageText(ncpu);
    std::fwrite(u.data(), 1, u.size(), stderr);
    std::fflush(stderr);
    return {};
  }
  std::string cmd = ToLower(args[0]);
  Settings s = ReadSettings(env, ncpu);

  browser::Config browserCfg;
  browserCfg.BaseURL = s.BaseURL;
  browserCfg.Token = s.Token;
  browserCfg.Timeout = s.Timeout;
  browserCfg.MaxConcurrent = s.MaxConcurrent;
  // Two clients with two gates, also when both strategies are the same.
  auto bc = newBrowserClient(s.Strategy, browserCfg);
  auto urlClient = newBrowserClient(s.URLStrategy, browserCfg);
  auto w = writer::New(s.StaticRoot);
  novelfire::Options nf_opts;
  // Left alone when unset, so the adapter's own default address stays. The cover fetch below takes
  // its address from the same field, which keeps both on one site.
  if (!s.SourceURL.empty()) nf_opts.BaseURL = s.SourceURL;
  auto nf = novelfire::New(bc, log, urlClient, w, nf_opts);
  orchestrator::Config oCfg{s.Workers, s.StaticRoot, ""};
  // A scrape keeps each book's cover (and its thumbnail) as it goes.
  auto covers = std::make_shared<server::CoverStore>(w, server::DirectCoverFetch(nf_opts.BaseURL), log);
  // The callback holds the store by shared pointer, so copies of this configuration keep it alive.
  // Set it before the configuration is handed to a scrape, a check or the server.
  oCfg.OnBook = [covers](const Context& c, const scraper::BookMeta& m) { covers->Get(c, m); };

  // A killed run leaves temporary files in any book it was writing; they go
  // before any new write, whichever book this run touches.
  if (cmd == "run" || cmd == "refresh" || cmd == "update" || cmd == "serve") {
    w->RemoveStaleTemporaries();
  }

  // Captures by reference, so the SingleBookURL that run or refresh sets just before the call is
  // the one used.
  auto scrape = [&]() -> Status {
    auto progress = std::make_shared<orchestrator::Progress>();
    Status st;
    {
      // The inner scope ends the display, which clears its line, before the result is looked at or
      // reported.
      ProgressDisplay display(progress);
      st = orchestrator::New(oCfg, nf, log, progress)->Run(ctx);
    }
    // An error of the run itself comes first. A run that finished but had failures is reported as
    // kIncomplete, so callers can tell the two apart.
    if (!st) return st;
    std::string failed = orchestrator::FailureSummary(*progress);
    if (!failed.empty()) return Fail(Error(failed, ErrorKind::kIncomplete));
    return {};
  };

  if (cmd == "run") {
    if (args.size() >= 3 && args[1] == "--url") oCfg.SingleBookURL = args[2];
    log->Info("starting one-shot scrape", {{"strategy", s.Strategy},
                                           {"workers", s.Workers},
                                           {"max_concurrent", browserCfg.MaxConcurrent},
                                           {"static_root", s.StaticRoot},
                                           {"single_book", oCfg.SingleBookURL}});
    return scrape();
  }
  if (cmd == "refresh") {
    if (args.size() < 2) return Fail("refresh command requires a book slug argument");
    const std::string& slug = args[1];
    auto meta = w->ReadMetadata(slug);
    if (!meta) return Fail(Errorf("failed to read metadata for %s: %w", slug, meta.error()));
    // Two layers: the outer result fails when reading went wrong, the inner value is empty when
    // there is no such book.
    if (!*meta) return Fail(Errorf("book %q not found in %s", slug, s.StaticRoot));
    // An empty address must stop here, because an empty SingleBookURL makes the scrape take the
    // full catalogue.
    if ((*meta)->SourceURL.empty()) return Fail(Errorf("book %q has no source_url in metadata", slug));
    oCfg.SingleBookURL = (*meta)->SourceURL;
    log->Info("refreshing book from source_url", {{"slug", slug}, {"source_url", oCfg.SingleBookURL}});
    return scrape();
  }
  if (cmd == "update") {
    // Listed before the check runs, so the history is recorded against the library as it was
    // beforehand. A failed listing does not stop the command; an empty list is recorded instead.
    auto library = w->ListBooks();
    auto urls = orchestrator::BooksToCheck(*w);
    log->Info("checking the library for new chapters",
              {{"books", urls.size()}, {"static_root", s.StaticRoot}});
    auto progress = std::make_shared<orchestrator::Progress>();
    Status st;
    // With nothing to check, st keeps its default success and the history is still updated, with
    // whatever reports the unused counters give.
    if (!urls.empty()) {
      ProgressDisplay display(progress);
      st = orchestrator::NewCheck(oCfg, std::move(urls), nf, log, progress)->Run(ctx);
    }
    auto reports = progress->Reports();
    // A cancelled check is not recorded, since its reports may cover only part of the library.
    if (!ctx.Done()) {
      auto history = writer::ReadUpdateHistory(w->root());
      if (!history) {
        log->Warn("update history unreadable, starting a new one", {{"err", history.error()}});
        history = writer::UpdateHistory{};
      }
      orchestrator::RecordCheck(*history, std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count(),
                                reports,
                                library.value_or(std::vector<scraper::BookMeta>{}));
      // A failed write is only logged; the outcome of the check still decides what the command
      // returns.
      if (auto wst = writer::WriteUpdateHistory(w->root(), *history); !wst) {
        log->Error("update history write failed", {{"err", wst.error()}});
      }
    }
    // Placed after the history block, so a check that ended in an error without being cancelled is
    // recorded before the error is returned.
    if (!st) return st;
    std::string summary = orchestrator::CheckSummary(reports);
    log->Info("update finished", {{"summary", summary}});
    std::string failed = orchestrator::FailureSummary(*progress);
    // FailureSummary only decides whether the command fails; the error carries the full check
    // summary, the same text that is printed on success.
    if (!failed.empty()) return Fail(Error(summary, ErrorKind::kIncomplete));
    std::string line = summary + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }
  if (cmd == "serve") {
    // Logs only whether a password is configured, not its value. A password file counts as
    // configured before it has been read.
    log->Info("starting HTTP server", {{"addr", s.HTTPAddr},
                                       {"strategy", s.Strategy},
                                       {"workers", s.Workers},
                                       {"max_concurrent", browserCfg.MaxConcurrent},
                                       {"kokoro_url", s.KokoroURL},
                                       {"kokoro_voice", s.KokoroVoice},
                                       {"password", !s.Password.empty() || !s.PasswordFile.empty()}});
    auto password = ServePassword(s);
    if (!password) return Fail(password.error());
    server::Options opts;
    opts.access.allowed_hosts = s.AllowedHosts;
    opts.trust_proxy = s.TrustProxy;
    opts.access.password = *password;
    opts.assets_dir = s.AssetsDir;
    opts.kosync_registration = s.KosyncRegistration;
    // The cast keeps the value, as MaxRequests is either an accepted positive number or the
    // default.
    opts.http.max_handlers = static_cast<size_t>(s.MaxRequests);
    opts.update_interval = std::chrono::duration_cast<Clock::duration>(s.UpdateInterval);
    if (std::string v = env("SCRAPER_UPDATE_INTERVAL"); !v.empty() && !ParseDuration(v)) {
      log->Warn("invalid SCRAPER_UPDATE_INTERVAL, using 12h", {{"value", v}});
    }
    auto srv = server::New(s.HTTPAddr, oCfg, nf, log, s.KokoroURL, s.KokoroVoice, std::move(opts));
    return srv->ListenAndServe(ctx);
  }
  return Fail(Errorf("unknown command %q; use 'run', 'refresh', 'update' or 'serve'", cmd));
}

}  // namespace quillery::cli
