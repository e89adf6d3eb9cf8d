// Pieces of the chapter reader page that are plain functions of their input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "writer/writer.h"

namespace quillery::server {

// The voices the reader's player offers, in the order shown. They are passed
// to the speech server unchanged and not checked against this list.
const std::vector<std::string>& kokoroVoices();

// The chapter's heading: the first of the text's first 20 lines (the last
// holding the rest of the text) that is not blank, trimmed, without a leading
// "# "; fallback when all are blank.
std::string firstHeading(std::string_view md, std::string_view fallback);

// The numbers of the entries before and after the first entry numbered n, by
// position in the list; 0 where there is none, both 0 when n is not listed.
struct AdjacentChapters {
  int64_t prev = 0;
  int64_t next = 0;
};
AdjacentChapters adjacentChapters(const std::vector<writer::ChapterInfo>& chapters, int64_t n);

}  // namespace quillery::server
