/*
 * Picks the books an update check should read, then turns its outcome into history and short
 * texts. BooksToCheck supplies source addresses before a run; RecordCheck later folds the reports
 * into the caller's history, and the two summaries word the counts. These functions keep no state
 * of their own.
 */
#include "orchestrator/update_check.h"

#include <algorithm>

#include "base/text.h"

namespace quillery::orchestrator {

namespace {

std::string plural(int64_t n, const char* one, const char* many) {
  return GroupThousands(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Relies on ascending order. Chapters 1, 2, 4 give 3; an empty list gives 1. Duplicates and
// numbers below want pass without effect, so 1, 2, 2, 3 gives 4.
int64_t FirstMissingChapter(const std::vector<writer::ChapterInfo>& chapters) {
  int64_t want = 1;
  for (const auto& c : chapters) {
    if (c.Number > want) break;
    if (c.Number == want) ++want;
  }
  return want;
}

std::string GroupThousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 left
    // and one with 3 left. The test on i keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::vector<std::string> BooksToCheck(const writer::Writer& w) {
  std::vector<std::string> urls;
  auto books = w.ListBooks();
  if (!books) return urls;
  for (const auto& b : *books) {
    if (b.SourceURL.empty() || b.Slug.empty()) continue;
    if (ToLower(b.Status) == "completed" && b.TotalChapters > 0) {
      auto chapters = w.ListChapters(b.Slug);
      int64_t n = static_cast<int64_t>(chapters.size());
      // The count alone would miss gaps. With a total of 3 and chapters 1, 2, 4 on disk, n is 3
      // but the first missing chapter is also 3, so the book is still checked. Only an unbroken 1
      // to n gives n + 1.
      if (n >= b.TotalChapters && FirstMissingChapter(chapters) > n) continue;
    }
    urls.push_back(b.SourceURL);
  }
  return urls;
}

void RecordCheck(writer::UpdateHistory& history, int64_t now,
                 const std::vector<BookReport>& reports,
                 const std::vector<scraper::BookMeta>& library) {
  history.LastCheck = now;
  history.Failed.clear();
  for (const auto& r : reports) {
    if (!r.Error.empty()) {
      writer::UpdateFailure f{now, r.Slug, r.Title, r.URL, r.Error};
      if (f.Slug.empty()) {
        for (const auto& b : library) {
          if (b.SourceURL == r.URL) {
            f.Slug = b.Slug;
            f.Title = b.Title;
            break;
          }
        }
      }
      history.Failed.push_back(std::move(f));
    }
    // A report with an error still gets here, so a partly failed book can leave both a failure and
    // an event.
    if (r.Saved.empty() || r.Slug.empty()) continue;
    writer::UpdateEvent ev{now, r.Slug, r.Title, r.Saved};
    std::sort(ev.Chapters.begin(), ev.Chapters.end());
    history.Events.push_back(std::move(ev));
    history.Updated[r.Slug] = now;
  }
  // New events are appended, so the oldest are dropped from the front. The size test also keeps
  // end() minus the limit inside the vector.
  if (history.Events.size() > writer::kMaxUpdateEvents) {
    history.Events.erase(history.Events.begin(),
                         history.Events.end() - static_cast<ptrdiff_t>(writer::kMaxUpdateEvents));
  }
}

std::string CheckSummary(const std::vector<BookReport>& reports) {
  int64_t with_new = 0, chapters = 0, failed = 0;
  for (const auto& r : reports) {
    if (!r.Saved.empty()) ++with_new;
    chapters += static_cast<int64_t>(r.Saved.size());
    // Counts books, not chapters: one with several failed chapters adds one, and may count under
    // with_new too.
    if (!r.Error.empty() || r.Failed > 0) ++failed;
  }
  std::string s = "checked " + plural(static_cast<int64_t>(reports.size()), "book", "books") +
                  ": " + GroupThousands(with_new) + " with " +
                  plural(chapters, "new chapter", "new chapters");
  if (failed > 0) s += ", " + GroupThousands(failed) + " failed";
  return s;
}

std::string FailureSummary(const Progress& p) {
  std::vector<std::string> parts;
  if (p.catalogue_failed) parts.push_back("the catalogue not read to its end");
  // Copied once so that the number tested is the number printed, even if the counter moves
  // meanwhile.
  int64_t books_failed = p.books_failed;
  if (books_failed > 0) {
    parts.push_back(GroupThousands(books_failed) + " of " +
                    plural(p.books.load(), "book", "books") + " failed");
  }
  int64_t failed = p.failed;
  if (failed > 0) {
    int64_t listed = p.listed;
    parts.push_back(GroupThousands(failed) + " of " + plural(listed, "chapter", "chapters") +
                    " failed");
  }
  if (parts.empty()) return "";
  std::string s = "finished with ";
  for (size_t i = 0; i < parts.size(); ++i) {
    // Two parts join as "a and b", three as "a, b and c".
    if (i > 0) s += i + 1 == parts.size() ? " and " : ", ";
    s += parts[i];
  }
  return s;
}

}  // namespace quillery::orchestrator
