// Update checks in `serve`: the timed job, "Check now", and the Updates page
// over the update history.
#include <ctemplate/template.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/url.h"
#include "orchestrator/update_check.h"
#include "http/reply.h"
#include "server/server.h"
#include "writer/book_files.h"
#include "writer/update_history.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;
namespace {

using ctemplate::TemplateDictionary;
using SysClock = std::chrono::system_clock;

// Whole seconds since the epoch, the unit in which the update history keeps its times; the
// fraction is dropped, so 12:00:00.9 becomes 12:00:00.
int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysClock::time_point fromUnix(int64_t s) { return SysClock::time_point(std::chrono::seconds(s)); }

// Formats in UTC whatever the server's time zone. The result has to fit the 64-byte buffer with
// its terminator; strftime returns 0 otherwise, which gives an empty string.
std::string utcText(int64_t s, const char* format) {
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Passes the length along, so v needs no terminating NUL. SetValue copies the text into the
// dictionary, which lets callers hand over temporaries.
void setText(TemplateDictionary* d, const char* name, std::string_view v) {
  d->SetValue(name, ctemplate::TemplateString(v.data(), v.size()));
}

// "Chapter 12" or "3 new chapters (2998–3000)", from ascending numbers.
std::string chaptersText(const std::vector<int64_t>& numbers) {
  // The list must not be empty, since front() and back() are read unchecked; handleUpdates skips
  // empty rows before it calls this.
  if (numbers.size() == 1) return "Chapter " + std::to_string(numbers.front());
  std::string s = orchestrator::GroupThousands(static_cast<int64_t>(numbers.size())) +
                  " new chapters (" + std::to_string(numbers.front());
  // A dash means the run has no gaps, an ellipsis that it has some. 2998, 2999, 3000 gives 3000 -
  // 2998 + 1 = 3, equal to the count, so a dash; 5 and 9 gives 5 against a count of 2, so an
  // ellipsis. This holds only for numbers without duplicates.
  s += (numbers.back() - numbers.front() + 1 == static_cast<int64_t>(numbers.size()) ? "–"
                                                                                    : " … ");
  return s + std::to_string(numbers.back()) + ")";
}

// The pill of the Updates page: "running" (amber, polls its own
// replacement every 2 s), "done" (green), "busy" (yellow), else red.
std::string pillHTML(std::string_view state, std::string_view msg) {
  std::string_view colours = "text-red-300 bg-red-950 border-red-800";
  std::string_view dot = "bg-red-400";
  std::string_view polling;
  if (state == "running") {
    colours = "text-amber-300 bg-amber-950 border-amber-800";
    dot = "bg-amber-400 animate-pulse";
    // Only the running pill carries these attributes. Each poll swaps the whole element, so the
    // first reply in another state comes without them and the polling ends by itself.
    polling =
        " data-hx-get=\"/ui/updates/status\" data-hx-trigger=\"every 2s\" "
        "data-hx-swap=\"outerHTML\"";
  } else if (state == "busy") {
    colours = "text-yellow-300 bg-yellow-950 border-yellow-800";
    dot = "bg-yellow-400";
  } else if (state == "done") {
    colours = "text-green-300 bg-green-950 border-green-800";
    dot = "bg-green-400";
  }
  // Only msg is escaped, as it can hold error text; state, colours, polling and dot go in raw and
  // have to stay fixed strings from the code.
  return Format(
      "<div id=\"update-pill\" data-state=\"%s\" class=\"inline-flex items-center text-sm px-3 "
      "py-2 rounded-full border %s\"%s><span class=\"inline-block w-2 h-2 rounded-full %s "
      "mr-2\"></span>%s</div>",
      state, colours, polling, dot, EscapeHTML(msg));
}

}  // namespace

// Hands the job runner a job whose callbacks keep the update_ fields in step with it. The work
// itself runs in runUpdateCheck without mu_, and its text reaches the pill only when on_end
// publishes it.
Server::JobStart Server::startUpdateCheck() {
  // Shared between the job, which fills it, and update_progress_, through which the pill reads it
  // while the job is still running.
  auto progress = std::make_shared<orchestrator::Progress>();
  auto summary = std::make_shared<std::string>();
  std::string why;
  JobRunner::Job job;
  // Shares the slot of the scrape jobs: never beside one, and cancelled
  // like one.
  job.on_start = [this, progress] {
    // The callbacks that touch the update_ fields expect mu_ to be held already, so they must not
    // lock it or call anything that does, such as updateStatusPill.
    mu_.AssertHeld();
    update_running_ = true;
    update_progress_ = progress;
    // Zero means the books are not counted yet; runUpdateCheck sets the real number once it has
    // listed them.
    update_books_ = 0;
  };
  job.run = [this, progress, summary](const Context& ctx) {
    *summary = runUpdateCheck(ctx, progress);
  };
  job.on_end = [this, summary] {
    mu_.AssertHeld();
    update_running_ = false;
    // Set under the same lock as the flag above, so no reader sees the check ended with the
    // summary of an earlier one.
    update_summary_ = *summary;
  };
  // why is a local captured by reference, so this callback may only run before startUpdateCheck
  // returns, that is, during TryStart.
  job.on_fail = [this, &why](const std::string& what) {
    mu_.AssertHeld();
    update_running_ = false;
    why = what;
  };
  switch (jobs_.TryStart(std::move(job))) {
    case JobRunner::Start::kBusy:
      return JobStart::kBusy;
    case JobRunner::Start::kFailed:
      log_->Error("update check failed", {{"err", why}});
      return JobStart::kFailed;
    case JobRunner::Start::kStarted:
      break;
  }
  return JobStart::kStarted;
}

// Runs one check and returns the line for the pill. Errors and standard exceptions become text
// that starts with "Check failed", the prefix by which updateStatusPill picks the red pill; change
// both together.
std::string Server::runUpdateCheck(const Context& job_ctx,
                                   const std::shared_ptr<orchestrator::Progress>& progress) {
  std::string summary;
  // Derived from the job's context, so the check stops on a cancelled job as well as at its own
  // deadline. The scope exit below calls cancel on every way out, exceptions included.
  auto [ctx, cancel] = WithTimeout(job_ctx, opts_.job_deadline);
  auto release = ScopeExit([c = cancel] { c(); });
  try {
    auto library = writer_->ListBooks();
    auto urls = orchestrator::BooksToCheck(*writer_);
    {
      MutexLock l(mu_);
      // Has to come before urls is moved into the check below. The lock is needed because the pill
      // reads the count from other threads.
      update_books_ = urls.size();
    }
    log_->Info("update check starting", {{"books", urls.size()}});
    Status st;
    // With nothing to check the run is skipped, but the history is still updated below.
    if (!urls.empty()) {
      st = orchestrator::NewCheck(ocfg_, std::move(urls), novel_, log_, progress)->Run(ctx);
    }
    // Read before st is looked at, so a check that failed part way still records the books it
    // reported on.
    auto reports = progress->Reports();
    {
      // Held over read, change and write together; two threads interleaving these steps here would
      // lose one of the updates.
      std::lock_guard<std::mutex> l(history_mu_);
      auto history = writer::ReadUpdateHistory(writer_->root());
      if (!history) {
        log_->Warn("update history unreadable, starting a new one", {{"err", history.error()}});
        history = writer::UpdateHistory{};
      }
      // If the books could not be listed, an empty list is passed instead and the check is
      // recorded all the same.
      orchestrator::RecordCheck(*history, unixSeconds(SysClock::now()), reports,
                                library.value_or(std::vector<scraper::BookMeta>{}));
      if (auto wst = writer::WriteUpdateHistory(writer_->root(), *history); !wst) {
        log_->Error("update history write failed", {{"err", wst.error()}});
      }
    }
    summary = orchestrator::CheckSummary(reports);
    // Replaces the summary of the reports: after a failed run the pill shows the error, although
    // the reports are already in the history.
    if (!st) {
      log_->Error("update check failed", {{"err", st.error()}});
      summary = "Check failed: " + st.error().message();
    } else {
      log_->Info("update check finished", {{"summary", summary}});
    }
  } catch (const std::exception& e) {
    log_->Error("update check failed", {{"err", std::string(e.what())}});
    summary = std::string("Check failed: ") + e.what();
  }
  return summary;
}

// Last recorded check plus the interval: a check at 12:00 with six hours between them gives 18:00.
// Without a readable record the count starts at started_at_. The result can lie in the past, which
// updateTimer takes as due now. An interval of zero or less turns the timed checks off.
std::optional<SysClock::time_point> Server::nextUpdateCheck() const {
  if (opts_.update_interval <= Clock::duration::zero()) return std::nullopt;
  auto interval = std::chrono::duration_cast<SysClock::duration>(opts_.update_interval);
  SysClock::time_point last = started_at_;
  if (auto h = writer::ReadUpdateHistory(writer_->root()); h && h->LastCheck > 0) {
    last = fromUnix(h->LastCheck);
  }
  return last + interval;
}

// Blocks in a loop until ctx ends, so it needs a thread of its own. The due time is worked out
// afresh from the history on every round rather than kept between rounds.
void Server::updateTimer(const Context& ctx) {
  // Whatever the clock did meanwhile, at least a minute between two tries,
  // so a check that cannot start (a scrape under way) is tried again soon
  // without spinning.
  constexpr auto kRetry = std::chrono::minutes(1);
  while (!ctx.Done()) {
    auto due = nextUpdateCheck();
    if (!due) return;
    auto wait = *due - SysClock::now();
    if (wait > SysClock::duration::zero()) {
      // Woken at least every retry period, so a check recorded by another
      // process (a `quillery update` from cron) moves the next one.
      auto step = std::min<SysClock::duration>(wait, kRetry);
      // A wait of 90 seconds is slept as 60 and then 30, with the due time read again in between.
      if (!Sleep(ctx, std::chrono::duration_cast<Clock::duration>(step))) return;
      continue;
    }
    if (startUpdateCheck() != JobStart::kStarted) {
      if (!Sleep(ctx, kRetry)) return;
      continue;
    }
    // The check records itself; wait for it before computing the next.
    while (!ctx.Done()) {
      {
        // The inner block releases mu_ before the sleep. Holding it there would stall the status
        // pill and the on_end callback, which is what clears the flag.
        MutexLock l(mu_);
        if (!update_running_) break;
      }
      if (!Sleep(ctx, std::chrono::seconds(1))) return;
    }
  }
}

// Takes mu_ itself, so callers must not hold it. Returns an empty string when no check is running
// and none has left a summary since the server started.
std::string Server::updateStatusPill() const {
  MutexLock l(mu_);
  if (update_running_) {
    int64_t done = update_progress_ ? update_progress_->books.load() : 0;
    int64_t saved = update_progress_ ? update_progress_->saved.load() : 0;
    std::string msg = update_books_ == 0 ? std::string("Checking the library…")
                                         : Format("Checking %d of %d books…", done, update_books_);
    if (saved > 0) msg += Format(" %d new chapters so far", saved);
    return pillHTML("running", msg);
  }
  if (!update_summary_.empty()) {
    bool failed = update_summary_.starts_with("Check failed");
    return pillHTML(failed ? "error" : "done", update_summary_);
  }
  return "";
}

void Server::handleUICheckNow(ResponseWriter& w, const Request&) {
  switch (startUpdateCheck()) {
    case JobStart::kBusy: {
      bool checking;
      {
        MutexLock l(mu_);
        // Copied out so that mu_ is free again before updateStatusPill locks it. Should the check
        // end in between, the pill shows its summary instead.
        checking = update_running_;
      }
      // A second press while a check runs shows that check.
      renderFragment(w, checking ? updateStatusPill()
                                 : pillHTML("busy", "A scrape is under way; try again when it ends."));
      return;
    }
    case JobStart::kFailed:
      renderFragment(w, pillHTML("error", "Could not start the check."));
      return;
    case JobStart::kStarted:
      renderFragment(w, updateStatusPill());
      return;
  }
}

void Server::handleUIUpdateStatus(ResponseWriter& w, const Request&) {
  std::string pill = updateStatusPill();
  // The reply takes the place of the polled element, so an empty one would make the pill vanish
  // from the page.
  renderFragment(w, pill.empty() ? pillHTML("done", "No check has run yet.") : pill);
}

// Gives each book the later of its newest chapter's time and the time the history holds for it.
// The metadata time stands in only when there is no chapter time. Books with none of these are
// missing from the map, so look them up with find.
std::unordered_map<std::string, SysClock::time_point> Server::bookUpdateTimes(
    const std::vector<scraper::BookMeta>& books) const {
  std::unordered_map<std::string, SysClock::time_point> times;
  auto history = writer::ReadUpdateHistory(writer_->root());
  for (const auto& b : books) {
    std::optional<SysClock::time_point> t = writer::NewestChapterTime(*writer_, b.Slug);
    if (!t) t = writer::MetadataTime(*writer_, b.Slug);
    if (history) {
      if (auto it = history->Updated.find(b.Slug); it != history->Updated.end()) {
        auto checked = fromUnix(it->second);
        // A chapter from Monday and a history entry from Wednesday give Wednesday; an older
        // history entry changes nothing.
        if (!t || checked > *t) t = checked;
      }
    }
    if (t) times[b.Slug] = *t;
  }
  return times;
}

void Server::handleUpdates(ResponseWriter& w, const Request& r) {
  auto history = writer::ReadUpdateHistory(writer_->root());
  if (!history) {
    RespondError(w, r, page_assets_, 500, "failed to read the update history: " +
                                              history.error().message());
    return;
  }
  TemplateDictionary dict("updates");
  if (history->LastCheck > 0) {
    TemplateDictionary* last = dict.AddSectionDictionary("LAST_CHECK");
    setText(last, "LAST_ISO", utcText(history->LastCheck, "%Y-%m-%dT%H:%M:%SZ"));
    setText(last, "LAST_TEXT", utcText(history->LastCheck, "%Y-%m-%d %H:%M UTC"));
  } else {
    dict.ShowSection("NEVER_CHECKED");
  }
  if (auto next = nextUpdateCheck()) {
    // An overdue check, for example one waiting for a scrape to end, is shown as due now: due at
    // 11:58 and viewed at 12:00, it reads 12:00.
    int64_t s = std::max(unixSeconds(*next), unixSeconds(SysClock::now()));
    TemplateDictionary* d = dict.AddSectionDictionary("NEXT_CHECK");
    setText(d, "NEXT_ISO", utcText(s, "%Y-%m-%dT%H:%M:%SZ"));
    setText(d, "NEXT_TEXT", utcText(s, "%Y-%m-%d %H:%M UTC"));
  } else {
    dict.ShowSection("CHECKS_OFF");
  }
  setText(&dict, "STATUS_PILL", updateStatusPill());

  // The book's current title and cover, when it is still in the library.
  std::map<std::string, scraper::BookMeta> metas;
  // Reads each book's metadata at most once per page when it is found; a read error and a missing
  // book both give null. The returned pointers stay valid as more books are added, because
  // std::map does not move its elements.
  auto meta = [&](const std::string& slug) -> const scraper::BookMeta* {
    auto it = metas.find(slug);
    if (it == metas.end()) {
      auto m = writer_->ReadMetadata(slug);
      if (!m || !*m) return nullptr;
      it = metas.emplace(slug, **m).first;
    }
    return &it->second;
  };

  if (!history->Failed.empty()) {
    TemplateDictionary* sec = dict.AddSectionDictionary("FAILED_SECTION");
    for (const auto& f : history->Failed) {
      TemplateDictionary* row = sec->AddSectionDictionary("FAILED");
      const scraper::BookMeta* m = f.Slug.empty() ? nullptr : meta(f.Slug);
      std::string title = m ? m->Title : (f.Title.empty() ? f.URL : f.Title);
      setText(row, "TITLE", title);
      // No link for a book that is no longer in the library, or for a failure recorded without a
      // slug.
      if (m) setText(row->AddSectionDictionary("LINK"), "SLUG_PATH", EscapePathSegment(f.Slug));
      setText(row, "ERROR", f.Error);
    }
  }

  // Newest first, one group a day (UTC), one row per book and day.
  struct Row {
    std::string slug, title;
    std::vector<int64_t> chapters;
  };
  std::vector<std::pair<std::string, std::vector<Row>>> days;
  // Walks the events backwards, which gives newest first as long as they are stored oldest first.
  for (auto it = history->Events.rbegin(); it != history->Events.rend(); ++it) {
    std::string day = utcText(it->Time, "%A, %e %B %Y");
    // Compares with the latest group only, so events of one day must be adjacent; out of order, a
    // day would appear twice.
    if (days.empty() || days.back().first != day) days.push_back({day, {}});
    auto& rows = days.back().second;
    // A second event for the same book and day joins its row: chapter 12 in the evening and 10 and
    // 11 in the morning make one row, which keeps the title of the evening event.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& x) { return x.slug == it->Slug; });
    if (row == rows.end()) {
      rows.push_back({it->Slug, it->Title, {}});
      // push_back may have moved the rows, so the iterator is taken again.
      row = rows.end() - 1;
    }
    row->chapters.insert(row->chapters.end(), it->Chapters.begin(), it->Chapters.end());
  }
  for (auto& [day, rows] : days) {
    TemplateDictionary* d = dict.AddSectionDictionary("DAYS");
    setText(d, "DAY", std::string(TrimSpace(day)));
    for (auto& row : rows) {
      // Events arrive newest first and may repeat a chapter, while chaptersText needs ascending
      // numbers without duplicates: 12, 10, 11, 12 becomes 10, 11, 12 and reads "3 new chapters
      // (10–12)".
      std::sort(row.chapters.begin(), row.chapters.end());
      row.chapters.erase(std::unique(row.chapters.begin(), row.chapters.end()), row.chapters.end());
      if (row.chapters.empty()) continue;
      TemplateDictionary* e = d->AddSectionDictionary("ENTRIES");
      const scraper::BookMeta* m = meta(row.slug);
      setText(e, "SLUG_PATH", EscapePathSegment(row.slug));
      // The current title wins over the one recorded with the event, so a renamed book shows its
      // new name on old days too.
      setText(e, "TITLE", m && !m->Title.empty() ? m->Title : row.title);
      e->SetIntValue("FIRST", row.chapters.front());
      setText(e, "CHAPTERS_TEXT", chaptersText(row.chapters));
      if (m && !m->Cover.empty()) {
        setText(e->AddSectionDictionary("COVER"), "COVER_URL",
                "/books/" + EscapePathSegment(row.slug) + "/cover");
      }
    }
  }
  if (days.empty()) dict.ShowSection("NO_UPDATES");
  std::string out;
  RenderTemplate("updates", dict, &out);
  respond(w, r, "Updates", out);
}

}  // namespace quillery::server
