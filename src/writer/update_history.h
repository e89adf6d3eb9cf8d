// The record of the library's update checks, kept in <root>/updates.json:
// when the last check ran, the chapters each check brought, newest last, the
// books whose last check failed and, for every book, when chapters last
// arrived. Written like every library file (a temporary beside it, flushed,
// renamed), so a reader sees one whole version.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillery::writer {

// Times are seconds since the Unix epoch.
struct UpdateEvent {
  int64_t Time = 0;
  std::string Slug;
  std::string Title;
  std::vector<int64_t> Chapters;  // ascending
  bool operator==(const UpdateEvent&) const = default;
};

struct UpdateFailure {
  int64_t Time = 0;
  std::string Slug;  // may be empty when the book page could not be read
  std::string Title;
  std::string URL;
  std::string Error;
  bool operator==(const UpdateFailure&) const = default;
};

struct UpdateHistory {
  int64_t LastCheck = 0;              // 0: never checked
  std::vector<UpdateEvent> Events;    // oldest first, at most kMaxUpdateEvents
  std::vector<UpdateFailure> Failed;  // of the last check
  std::map<std::string, int64_t> Updated;  // slug -> when chapters last arrived
  bool operator==(const UpdateHistory&) const = default;
};

inline constexpr size_t kMaxUpdateEvents = 2000;

// An empty history when there is no file; an error when it cannot be read
// or does not parse.
Result<UpdateHistory> ReadUpdateHistory(const std::string& root);
Status WriteUpdateHistory(const std::string& root, const UpdateHistory& history);

std::string UpdateHistoryPath(const std::string& root);

}  // namespace quillery::writer
