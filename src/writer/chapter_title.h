// Reading a chapter's heading back from its file, for the listings of the
// Writer and of the LibraryCache. Internal to the writer module. Thread-safe.
#pragma once

#include <cstdint>

#include "writer/writer.h"

namespace quillery::writer {

// The title a listing gives a chapter whose file cannot be read:
// "Chapter <n>" and no date.
TitleParts UnreadableTitle(int64_t n);

// The heading of the chapter file `name` in the open directory dir_fd: the
// first of at most ten newline-separated pieces of its content (the tenth
// is the rest) that is not blank, without a leading "# ", split by
// SplitChapterTitle, with "Chapter <n>" for a title that is left empty;
// unreadableTitle(n) when the file cannot be read, all ten pieces are blank,
// or the heading is a bare "#". The file is read piece by piece and only as far as
// the heading is settled, which for a usual chapter is its first 1 KiB.
TitleParts chapterTitle(int dir_fd, const char* name, int64_t n);

}  // namespace quillery::writer
