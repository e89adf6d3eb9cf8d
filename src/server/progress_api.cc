// The reading places through JSON: every book's, one book's, and a change
// from a browser.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "http/reply.h"
#include "server/server.h"

namespace quillery::server {

using http::DecodeJSONBody;
using http::Request;
using http::ResponseWriter;
using http::WriteJSON;

namespace {

// Counted in bytes, not characters; a name of exactly 200 bytes is accepted.
constexpr size_t kMaxDevice = 200;

// Wall-clock time rather than a steady clock, because it is compared with times sent by other
// devices.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void replyProblem(ResponseWriter& w, int status, const std::string& message) {
  WriteJSON(w, status, Json{{"error", message}});
}

// A place from a request body, or the message saying what is wrong with it.
struct ParsedPlace {
  // Empty exactly when the body was refused; handleProgressPut tests this and then sends problem
  // to the client.
  std::optional<ReadingPlace> place;
  std::string problem;
};

// Checks shape and ranges only and stops at the first problem; whether the chapter exists is left
// to handleProgressPut. Only "chapter" is required: a missing position or device keeps
// ReadingPlace's default, a missing "updated" becomes the present, and unknown members are
// ignored.
ParsedPlace parsePlace(std::string_view body) {
  auto j = DecodeJSONBody(body);
  if (!j) return {std::nullopt, "request body is not JSON: " + j.error().message()};
  if (!j->is_object()) return {std::nullopt, "request body must be a JSON object"};
  ReadingPlace p;
  auto chapter = j->find("chapter");
  if (chapter == j->end()) return {std::nullopt, "\"chapter\" is missing"};
  if (!chapter->is_number_integer()) {
    return {std::nullopt, "\"chapter\" must be a whole number"};
  }
  p.Chapter = chapter->get<int64_t>();
  if (auto pos = j->find("position"); pos != j->end()) {
    if (!pos->is_number()) return {std::nullopt, "\"position\" must be a number from 0 to 1"};
    p.Position = pos->get<double>();
    // Written as a negated range so that a NaN, which fails both comparisons, would be refused as
    // well. Both 0 and 1 are allowed.
    if (!(p.Position >= 0 && p.Position <= 1)) {
      return {std::nullopt, "\"position\" must be a number from 0 to 1"};
    }
  }
  // Read once, so the default and the upper limit for "updated" are the same moment.
  int64_t now = nowMillis();
  p.Updated = now;
  if (auto up = j->find("updated"); up != j->end()) {
    // The type test must come first, as get on a string would throw. Zero is allowed, negative
    // times are not.
    if (!up->is_number_integer() || up->get<int64_t>() < 0) {
      return {std::nullopt,
              "\"updated\" must be a time in milliseconds since 1970-01-01 (a whole number)"};
    }
    // A device whose clock runs ahead would otherwise hold every other
    // device's later changes back until its time has come.
    p.Updated = std::min(up->get<int64_t>(), now);
  }
  if (auto dev = j->find("device"); dev != j->end()) {
    if (!dev->is_string()) return {std::nullopt, "\"device\" must be a string"};
    p.Device = dev->get<std::string>();
    if (p.Device.size() > kMaxDevice) {
      return {std::nullopt, Format("\"device\" must be at most %d bytes", kMaxDevice)};
    }
  }
  return {p, ""};
}

}  // namespace

// Answers one object keyed by slug, or {} when no places are kept. The library is not consulted
// here, unlike in the handlers for one book.
void Server::handleProgressAll(ResponseWriter& w, const Request&) {
  Json all = Json::object();
  for (const auto& [slug, p] : progress_.All()) all[slug] = PlaceJSON(p);
  WriteJSON(w, 200, all);
}

void Server::handleProgressGet(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = writer_->ReadMetadata(slug);
  // The first test covers a failed read, the second a read that found no book; both answer 404.
  // Their order matters, since *meta may only be looked at once meta holds a value.
  if (!meta || !*meta) {
    replyProblem(w, 404, Format("no book %q in the library", slug));
    return;
  }
  auto p = progress_.Get(slug);
  // A known book without a place gets 200 and {}, so clients can tell "not started" from the 404
  // of an unknown book.
  WriteJSON(w, 200, p ? PlaceJSON(*p) : Json::object());
}

// Checks run from the book to the body to the chapter, and the store is touched only after all
// pass. A refused body or chapter answers 400, a failed save 500.
void Server::handleProgressPut(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto meta = writer_->ReadMetadata(slug);
  if (!meta || !*meta) {
    replyProblem(w, 404, Format("no book %q in the library", slug));
    return;
  }
  auto parsed = parsePlace(r.body);
  if (!parsed.place) {
    replyProblem(w, 400, parsed.problem);
    return;
  }
  ReadingPlace p = *parsed.place;
  auto chapters = library_.ListChapters(slug);
  // The comparison looks at Number alone, so the other two fields of the sought chapter can stay
  // blank. A binary search needs the list in ascending Number order.
  bool held = std::binary_search(
      chapters->begin(), chapters->end(), writer::ChapterInfo{p.Chapter, "", ""},
      [](const writer::ChapterInfo& a, const writer::ChapterInfo& b) { return a.Number < b.Number; });
  if (!held) {
    replyProblem(w, 400, Format("chapter %d is not in the library's copy of %q", p.Chapter, slug));
    return;
  }
  auto got = progress_.Put(slug, p);
  if (!got) {
    log_->Error("saving a reading place failed", {{"slug", slug}, {"err", got.error().message()}});
    replyProblem(w, 500, "failed to save the reading place: " + got.error().message());
    return;
  }
  // An older change loses: the device is told the place it should go to.
  WriteJSON(w, got->saved ? 200 : 409, PlaceJSON(got->stored));
}

// Does not look the book up first, so a place can still be cleared after its book has left the
// library. Only a failure in the store is an error, logged and answered with 500.
void Server::handleProgressDelete(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto gone = progress_.Remove(slug);
  if (!gone) {
    log_->Error("forgetting a reading place failed", {{"slug", slug}, {"err", gone.error().message()}});
    replyProblem(w, 500, "failed to forget the reading place: " + gone.error().message());
    return;
  }
  // Forgetting what is not kept is no fault: the book may be gone already.
  WriteJSON(w, 200, Json::object());
}

}  // namespace quillery::server
