// The one object behind every route of `serve`: the scrape API, and the
// pages and narration routes that register on the same table.
//
// New builds it; ListenAndServe registers the route table, serves until the
// context ends and then shuts down gracefully. Handlers run on many threads
// at once; the only mutable state they share is the job state under mu_ and
// the two audio maps under audio_mu_ (never held together, never across
// network or disk work).
// Background jobs (scrape jobs and update checks on one runner, ranking
// refreshes on another) and narration handlers that overran their limit run
// on threads the Server owns: shutdown cancels the jobs and joins all of
// them, and so does the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/job_runner.h"
#include "base/log.h"
#include "base/mutex.h"
#include "orchestrator/orchestrator.h"
#include "scraper/novel.h"
#include "server/access.h"
#include "server/assets.h"
#include "server/covers.h"
#include "server/ranking_covers.h"
#include "http/http_server.h"
#include "server/library.h"
#include "server/kosync.h"
#include "server/progress_store.h"
#include "server/render.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/timeout_handler.h"
#include "server/ui_reader.h"
#include "writer/writer.h"

namespace quillery::exports {
struct OPDSBook;
struct OPDSFeed;
}  // namespace quillery::exports

namespace quillery::server {

class UpstreamClient;

using http::Handler;
using http::HttpOptions;
using http::HttpServer;
using http::Request;
using http::ResponseWriter;
using http::Router;
using exports::OPDSBook;
using exports::OPDSFeed;

// Limits and hooks; the defaults are the production values, tests shorten them.
struct Options {
  HttpOptions http;  // read 15 s, write 60 s, idle 60 s, bodies up to 1 MiB
  Clock::duration shutdown_grace = std::chrono::seconds(10);
  Clock::duration job_deadline = std::chrono::hours(24);
  Clock::duration audio_time_limit = std::chrono::seconds(600);
  // Narration entries kept; past it the least recently used goes.
  size_t audio_cache_entries = 4096;
  // A folder holding an htmx build (flat, or as npm installs it under
  // node_modules/) to serve instead of the compiled-in one; empty for none.
  std::string assets_dir;
  // KOReader sync accepts new users even when one exists
  // (SCRAPER_KOSYNC_REGISTRATION); while none exists it always does.
  bool kosync_registration = false;
  // Called from the listening task once the socket is bound, with its port
  // (a test listens on port 0 and learns the port here).
  std::function<void(int port)> on_listening;
  // How often the library is checked for new chapters (`update`); zero
  // turns the checks off. The next check is due this long after the last
  // one recorded in the library (or after the start, when there is none).
  Clock::duration update_interval{0};
  // The Host names, password and session key place the server admits by;
  // an empty key_dir means the library root.
  AccessOptions access;
  // Whether X-Forwarded-Proto and X-Forwarded-Host name the origin in the
  // catalogue's addresses (SCRAPER_TRUST_PROXY: a reverse proxy in front).
  bool trust_proxy = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns the listener's error at once when listening fails (the address
  // is taken); otherwise serves until ctx ends, then stops accepting, closes
  // idle connections and waits up to the grace period for active requests.
  // Returns no error after a clean shutdown and the deadline error when a
  // request outlasted the grace period. Call it once.
  Status ListenAndServe(const Context& ctx);

  // Whether a scrape job (from the API or the interface) is under way.
  bool ScrapeRunning() const;
  // Narration requests waiting for another request's synthesis of the same
  // audio.
  size_t AudioWaiting() const { return audio_waiting_.load(); }

 private:
  friend std::shared_ptr<Server> New(std::string addr, orchestrator::Config ocfg,
                                     std::shared_ptr<scraper::NovelScraper> novel,
                                     std::shared_ptr<Logger> log, std::string kokoroURL,
                                     std::string kokoroVoice, Options opts);
  Server(std::string addr, orchestrator::Config ocfg, std::shared_ptr<scraper::NovelScraper> novel,
         std::shared_ptr<Logger> log, std::string kokoroURL, std::string kokoroVoice, Options opts);

  using Method = void (Server::*)(ResponseWriter&, const Request&);
  // Binds a handler method to this Server.
  Handler route(Method m);
  // The route table, in its fixed order.
  Status registerRoutes(Router& mux);
  // The narration route's wrapper: its time limit, with the reply's write
  // limit raised to match.
  Handler audioTimeLimit(Handler h);
  // Cancels the background jobs and waits for every thread the server
  // started for them and for narration.
  void stopThreads();

  // Narration. The chapter as plain speech text.
  void handleChapterText(ResponseWriter& w, const Request& r);
  // Narrates a chapter through Kokoro-FastAPI, once per chapter, voice and
  // speed; simultaneous requests for one key share one synthesis.
  void handleAudioGenerate(ResponseWriter& w, const Request& r);
  // Streams cached narration from Kokoro-FastAPI to the browser.
  void handleAudioProxy(ResponseWriter& w, const Request& r);
  // The Kokoro-FastAPI file name of the text spoken with voice and speed.
  Result<std::string> generateSpeech(const Context& ctx, const std::string& text,
                                     const std::string& voice, double speed);
  void writeAudioResponse(ResponseWriter& w, const std::string& slug, int64_t n,
                          const std::string& voice, double speed, const std::string& filename);

  void handleHealth(ResponseWriter& w, const Request& r);
  void handleScrapeCatalogue(ResponseWriter& w, const Request& r);
  void handleScrapeBook(ResponseWriter& w, const Request& r);
  // DELETE /scrape: ends the running job, keeping what it has written.
  void handleScrapeCancel(ResponseWriter& w, const Request& r);
  // Cancels the running job and waits up to a second for it to end; false
  // when none runs.
  bool cancelJob();
  // Accepts the job (202) unless one is running (409) and starts it.
  void runAsync(ResponseWriter& w, orchestrator::Config cfg);

  // Starts a scrape job on jobs_ unless a job is under way. uiURL is
  // the address a job from the interface was asked for; empty for the API.
  // What the interface reports of the last scrape job started.
  struct JobReport {
    std::string url;  // the book asked for; empty for a catalogue scrape
    std::shared_ptr<orchestrator::Progress> progress = std::make_shared<orchestrator::Progress>();
    bool finished = false;  // guarded by the Server's mu_
    std::string error;      // the job's own failure, once finished; guarded by the Server's mu_
  };
  enum class JobStart { kStarted, kBusy, kFailed };
  JobStart startJob(orchestrator::Config cfg, std::string ui_url);
  // The job's body; returns its failure, empty when none.
  std::string runJob(const Context& job_ctx, orchestrator::Config cfg, const std::string& ui_url,
                     const std::shared_ptr<JobReport>& report);

  // Update checks of the library: one job at a time, and never beside a
  // scrape job (they share jobs_). startUpdateCheck starts one on a task
  // of its own unless a job is under way; the timer starts one every
  // update_interval while ListenAndServe runs.
  JobStart startUpdateCheck();
  // The check's body; returns its summary.
  std::string runUpdateCheck(const Context& job_ctx,
                             const std::shared_ptr<orchestrator::Progress>& progress);
  void updateTimer(const Context& ctx);
  // When the next timed check is due; nullopt when checks are off.
  std::optional<std::chrono::system_clock::time_point> nextUpdateCheck() const;
  void handleUpdates(ResponseWriter& w, const Request& r);
  void handleUICheckNow(ResponseWriter& w, const Request& r);
  void handleUIUpdateStatus(ResponseWriter& w, const Request& r);
  std::string updateStatusPill() const;
  // When each book last changed: its newest chapter file, or when a check
  // last brought it chapters if that is later; without chapters, when its
  // metadata was written. The home page's "last updated" and
  // the OPDS "recent" feed both order by it.
  std::unordered_map<std::string, std::chrono::system_clock::time_point> bookUpdateTimes(
      const std::vector<scraper::BookMeta>& books) const;

  // Reading interface.
  // The book's metadata; after answering 500 when it cannot be read, or 404
  // when the book has none, nullopt.
  std::optional<scraper::BookMeta> bookOrReply(ResponseWriter& w, const Request& r,
                                               const std::string& slug) const;
  void respond(ResponseWriter& w, const Request& r, std::string_view title,
               std::string_view fragment) const;
  void handleHome(ResponseWriter& w, const Request& r);
  void handleScrape(ResponseWriter& w, const Request& r);
  void handleBook(ResponseWriter& w, const Request& r);
  void handleBookChaptersPage(ResponseWriter& w, const Request& r);
  void handleChapter(ResponseWriter& w, const Request& r);
  // Every entry of a book's chapter drawer, for the reader to fetch when the
  // drawer first opens.
  void handleDrawer(ResponseWriter& w, const Request& r);
  void handleUIScrapeBook(ResponseWriter& w, const Request& r);
  void handleUIScrapeStatus(ResponseWriter& w, const Request& r);
  void handleUIScrapeCancel(ResponseWriter& w, const Request& r);
  void handleAsset(ResponseWriter& w, const Request& r);
  void handleManifest(ResponseWriter& w, const Request& r);
  // The login form, the password check and logging out.
  void handleLoginPage(ResponseWriter& w, const Request& r);
  void handleLogin(ResponseWriter& w, const Request& r);
  void handleLogout(ResponseWriter& w, const Request& r);

  // Ranking pages. A refresh runs runRankingRefresh on ranking_, apart from the scrape jobs; it
  // replaces the ranking file with what the crawl delivered, when anything.
  void handleRanking(ResponseWriter& w, const Request& r);
  void handleRankingRefresh(ResponseWriter& w, const Request& r);
  void handleRankingStatus(ResponseWriter& w, const Request& r);
  void handleRankingView(ResponseWriter& w, const Request& r);
  // A ranking book's cover, kept from the source site (ranking_covers.cc).
  void handleRankingCover(ResponseWriter& w, const Request& r);
  void runRankingRefresh(const Context& job_ctx, int64_t pages);

  // Taking books elsewhere: the EPUB download, the kept cover, and the OPDS
  // catalogue for e-reader apps.
  void handleBookEPUB(ResponseWriter& w, const Request& r);
  void handleBookCover(ResponseWriter& w, const Request& r);
  void handleBookThumbnail(ResponseWriter& w, const Request& r);
  void handleOPDSRoot(ResponseWriter& w, const Request& r);
  void handleOPDSBooks(ResponseWriter& w, const Request& r);
  void handleOPDSRecent(ResponseWriter& w, const Request& r);
  void handleOPDSPopular(ResponseWriter& w, const Request& r);
  void handleOPDSSearch(ResponseWriter& w, const Request& r);
  void handleOPDSSearchDescription(ResponseWriter& w, const Request& r);
  // The chapters an EPUB of the book holds now: the number in its address.
  int64_t epubCount(const std::string& slug) const;
  // The catalogue entry of a book, and one page of a feed over books.
  OPDSBook opdsBook(const writer::BookListing& listing) const;
  KeptFeed opdsPage(const Request& r, OPDSFeed feed,
                    const std::vector<const writer::BookListing*>& books) const;
  KeptFeed opdsBooks(const Request& r, const LibraryBooks& listing, const std::string& genre,
                     const std::string& status) const;
  // "http://host:port" as the client reached this server.
  std::string origin(const Request& r) const;

  // Reading places, kept by the server for every browser and for KOReader
  // (progress_api.cc, kosync_api.cc).
  void handleProgressAll(ResponseWriter& w, const Request& r);
  void handleProgressGet(ResponseWriter& w, const Request& r);
  void handleProgressPut(ResponseWriter& w, const Request& r);
  void handleProgressDelete(ResponseWriter& w, const Request& r);
  void handleKosyncCreate(ResponseWriter& w, const Request& r);
  void handleKosyncAuth(ResponseWriter& w, const Request& r);
  void handleKosyncPush(ResponseWriter& w, const Request& r);
  void handleKosyncPull(ResponseWriter& w, const Request& r);
  // Whether the request's x-auth-user and x-auth-key name a sync user; after
  // answering 401 when not, false.
  bool kosyncAuthorized(ResponseWriter& w, const Request& r) const;
  // Records the digests KOReader names the EPUB at fd by.
  void recordEPUB(const scraper::BookMeta& meta, const std::vector<writer::ChapterInfo>& chapters,
                  int fd);

  const std::string addr_;
  const orchestrator::Config ocfg_;  // SingleBookURL empty; copied for every job
  const std::shared_ptr<scraper::NovelScraper> novel_;
  // The source site's address as the adapter gives it; empty without one.
  std::string siteURL() const { return novel_ ? novel_->SiteURL() : std::string(); }
  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<writer::Writer> writer_;  // over ocfg_.StaticRoot, for the pages
  mutable Mutex mu_;  // guards job_, the update state and both job runners
  std::shared_ptr<JobReport> job_ GUARDED_BY(mu_);  // the last job started; null before the first
  // The update check under way (or the last one): its counters, the number
  // of books it checks, and whether it still runs.
  std::shared_ptr<orchestrator::Progress> update_progress_ GUARDED_BY(mu_);
  size_t update_books_ GUARDED_BY(mu_) = 0;
  bool update_running_ GUARDED_BY(mu_) = false;
  std::string update_summary_ GUARDED_BY(mu_);  // of the last check that ended
  std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
  std::mutex history_mu_;  // one writer of the update history at a time
  const std::string kokoro_url_;                  // empty: narration is off
  const std::string kokoro_voice_;
  // Narration state: finished audio by cache key ("slug/n/voice/speed with
  // two decimals") and the syntheses under way, each with the signal its
  // waiters wait for.
  struct AudioFlight;
  std::mutex audio_mu_;  // guards audio_cache_ and audio_in_flight_ only
  // key -> Kokoro file name, least recently used last, at most
  // opts_.audio_cache_entries (one per chapter, voice and speed asked for).
  std::list<std::pair<std::string, std::string>> audio_lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator>
      audio_cache_;
  // Under audio_mu_: the file name of the key (marked as just used), storing
  // one (dropping the least recently used past the bound), and dropping the
  // key when it still names that file.
  std::optional<std::string> audioCached(const std::string& key);
  void audioStore(const std::string& key, const std::string& filename);
  void audioForget(const std::string& key, const std::string& filename);
  std::unordered_map<std::string, std::shared_ptr<AudioFlight>> audio_in_flight_;
  const std::unique_ptr<UpstreamClient> kokoro_;  // no time limit of its own
  std::atomic<size_t> audio_waiting_{0};
  const Options opts_;
  Access access_;  // in front of the route table
  StaticAssets assets_;     // the stylesheet and htmx under hashed addresses
  PageAssets page_assets_;  // the layout's head markup that loads them
  Library library_;           // over writer_, for the pages
  PageCache page_cache_;      // rendered pieces of pages and feeds, keyed by listing
  ReaderPages reader_pages_;  // rendered reader pages, by chapter
  CoverStore covers_{writer_, DirectCoverFetch(siteURL()), log_};  // for the EPUB and the catalogue
  RankingCovers ranking_covers_{writer_->root(), DirectCoverFetch(siteURL()), log_};
  ProgressStore progress_{ocfg_.StaticRoot, log_};
  SyncUsers sync_users_{ocfg_.StaticRoot, log_};
  mutable std::mutex times_mu_;  // guards epub_sizes_
  // slug -> the validator and length of its last EPUB build, for HEAD.
  std::unordered_map<std::string, std::pair<std::string, int64_t>> epub_sizes_;

  Router mux_;
  std::unique_ptr<HttpServer> http_;
  std::thread listener_;
  bool started_ = false;  // ListenAndServe was called; only its caller touches it
  // Ends when shutdown begins: long requests (narration) stop then.
  const std::pair<Context, CancelFunc> stopping_pair_ = WithCancel(Context::Background());
  const Context& stopping_ = stopping_pair_.first;
  // Threads, last, so that they end before anything they use goes.
  http::LimitThreads audio_threads_;  // narration handlers under their time limit
  JobRunner jobs_{mu_};               // scrape jobs and update checks, one at a time
  JobRunner ranking_{mu_};            // ranking refreshes, one at a time
};

// Whether url is an http(s) address, without a user name, of the source
// site's host (a "www." in front aside) and port.
bool SourceSiteAddress(std::string_view source_url, std::string_view url);
// The source site's host (and port, when it names one), for messages.
std::string SourceSiteHost(std::string_view source_url);

std::shared_ptr<Server> New(std::string addr, orchestrator::Config ocfg,
                            std::shared_ptr<scraper::NovelScraper> novel,
                            std::shared_ptr<Logger> log, std::string kokoroURL,
                            std::string kokoroVoice, Options opts = {});

}  // namespace quillery::server
