// The library's update check around one orchestrator run: which books it
// checks, how its outcome joins the update history, and the summary line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "writer/update_history.h"
#include "writer/writer.h"

namespace quillery::orchestrator {

// The first chapter number, counting from 1, that the chapters (sorted by
// number) lack.
int64_t FirstMissingChapter(const std::vector<writer::ChapterInfo>& chapters);

// The source addresses of the books a check reads: every book with a source
// address that is not both completed (its status) and complete (every
// chapter of its count on disk), in title order.
std::vector<std::string> BooksToCheck(const writer::Writer& w);

// Adds a check that ended at `now` (seconds since the epoch): its new
// chapters as one event per book, its failures in place of the last ones,
// and the books' update times. A book whose page could not be read is named
// by its record in `library` (matched by source address).
void RecordCheck(writer::UpdateHistory& history, int64_t now,
                 const std::vector<BookReport>& reports,
                 const std::vector<scraper::BookMeta>& library);

// "checked 200 books: 5 with 14 new chapters, 1 failed"
std::string CheckSummary(const std::vector<BookReport>& reports);

// "finished with 989 of 1,500 chapters failed" for a run that ended with
// failures ("2 of 40 books" and "the catalogue" named as they apply); empty
// when everything arrived.
std::string FailureSummary(const Progress& progress);

// 1234567 -> "1,234,567"
std::string GroupThousands(int64_t n);

}  // namespace quillery::orchestrator
