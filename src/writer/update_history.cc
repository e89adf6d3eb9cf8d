/*
 * Loads and saves the record of update checks as one JSON object. Reading is strict about the
 * whole and lenient about its parts: text that does not parse or a top level that is not an object
 * is an error, while a missing or wrongly typed field becomes zero or an empty string. Writing
 * builds the object anew from the struct, so anything the reader passed over is gone after a read
 * and a write. Neither function holds a lock between the two, so a caller that changes the record
 * must keep other writers out itself.
 */
#include "writer/update_history.h"

#include "base/format.h"
#include "base/json.h"
#include "writer/files.h"
#include "writer/layout.h"

namespace quillery::writer {

namespace {

Error badHistory(std::string_view what) {
  return Error(Format("json: update history: %s", what));
}

// A number written as 1.0 is a float to the JSON library and does not count, so a time in that
// form reads as 0.
bool isInt(const Json& j) { return j.is_number_integer(); }

std::string stringAt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intAt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && isInt(*it) ? it->get<int64_t>() : 0;
}

}  // namespace

std::string UpdateHistoryPath(const std::string& root) { return JoinPath(root, "updates.json"); }

Result<UpdateHistory> ReadUpdateHistory(const std::string& root) {
  UpdateHistory h;
  std::string path = UpdateHistoryPath(root);
  auto text = ReadFile(path);
  if (!text) {
    // No file means that no check has run yet, which the default LastCheck of 0 already says.
    if (text.error().IsNotFound()) return h;
    return Fail(Errorf("writer: read update history: %w", text.error()));
  }
  auto j = ParseJSON(*text);
  if (!j) return Fail(Errorf("writer: parse update history %s: %w", path, j.error()));
  if (!j->is_object()) return Fail(Errorf("writer: parse update history %s: %w", path, badHistory("not an object")));
  h.LastCheck = intAt(*j, "last_check");
  if (auto it = j->find("events"); it != j->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      UpdateEvent ev{intAt(e, "time"), stringAt(e, "slug"), stringAt(e, "title"), {}};
      if (auto c = e.find("chapters"); c != e.end() && c->is_array()) {
        for (const auto& n : *c) {
          if (isInt(n)) ev.Chapters.push_back(n.get<int64_t>());
        }
      }
      // An event without a slug names no book and is dropped. A failure below is kept without one,
      // since its page may never have been read.
      if (!ev.Slug.empty()) h.Events.push_back(std::move(ev));
    }
  }
  if (auto it = j->find("failed"); it != j->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      h.Failed.push_back({intAt(e, "time"), stringAt(e, "slug"), stringAt(e, "title"),
                          stringAt(e, "url"), stringAt(e, "error")});
    }
  }
  if (auto it = j->find("updated"); it != j->end() && it->is_object()) {
    for (auto u = it->begin(); u != it->end(); ++u) {
      if (isInt(u.value())) h.Updated[u.key()] = u.value().get<int64_t>();
    }
  }
  return h;
}

Status WriteUpdateHistory(const std::string& root, const UpdateHistory& h) {
  if (auto st = MakeDirs(root, kDirMode); !st)
    return Fail(Errorf("writer: mkdir %s: %w", root, st.error()));
  Json j = Json::object();
  j["last_check"] = h.LastCheck;
  Json events = Json::array();
  // Only the newest events are written: with 2003 of them skip is 3, and indexes 3 to 2002 go out.
  // The caller's own list is not shortened.
  size_t skip = h.Events.size() > kMaxUpdateEvents ? h.Events.size() - kMaxUpdateEvents : 0;
  for (size_t i = skip; i < h.Events.size(); ++i) {
    const auto& e = h.Events[i];
    Json o = Json::object();
    o["time"] = e.Time;
    o["slug"] = e.Slug;
    o["title"] = e.Title;
    o["chapters"] = e.Chapters;
    events.push_back(std::move(o));
  }
  j["events"] = std::move(events);
  Json failed = Json::array();
  for (const auto& f : h.Failed) {
    Json o = Json::object();
    o["time"] = f.Time;
    o["slug"] = f.Slug;
    o["title"] = f.Title;
    o["url"] = f.URL;
    o["error"] = f.Error;
    failed.push_back(std::move(o));
  }
  j["failed"] = std::move(failed);
  Json updated = Json::object();
  for (const auto& [slug, t] : h.Updated) updated[slug] = t;
  j["updated"] = std::move(updated);
  std::string path = UpdateHistoryPath(root);
  if (auto st = WriteFileAtomic(path, EncodeJSONIndent(j), kFileMode); !st)
    return Fail(Errorf("writer: write update history %s: %w", path, st.error()));
  return {};
}

}  // namespace quillery::writer
