// KOReader's progress sync under /kosync: users, and the place in a document
// pushed and pulled. A document that is an EPUB this server handed out is
// its book, and its place is the book's reading place, shared with the web
// reader; other documents keep KOReader's place as sent.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "http/reply.h"
#include "server/server.h"

namespace quillery::server {

using http::DecodeJSONBody;
using http::Request;
using http::ResponseWriter;
using http::WriteJSON;

namespace {

// The device id of places made in the web reader, as KOReader sees them.
constexpr char kWebDeviceID[] = "quillery-web";
constexpr size_t kMaxField = 1024;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// KOReader fails on a content type with parameters, which WriteJSON has none of.
void kosyncError(ResponseWriter& w, int status, int code, const char* message) {
  WriteJSON(w, status, Json{{"code", code}, {"message", message}});
}

std::optional<std::string> stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty() || s.size() > kMaxField) return std::nullopt;
  return s;
}

}  // namespace

bool Server::kosyncAuthorized(ResponseWriter& w, const Request& r) const {
  std::string user = r.header.Get("x-auth-user");
  std::string key = r.header.Get("x-auth-key");
  if (user.empty() || key.empty() || !sync_users_.Authorized(user, key)) {
    kosyncError(w, 401, 2001, "Unauthorized");
    return false;
  }
  return true;
}

void Server::handleKosyncCreate(ResponseWriter& w, const Request& r) {
  auto body = DecodeJSONBody(r.body);
  std::optional<std::string> user, key;
  if (body && body->is_object()) {
    user = stringField(*body, "username");
    key = stringField(*body, "password");
  }
  if (!user || !key) {
    kosyncError(w, 403, 2003, "Invalid request");
    return;
  }
  if (!opts_.kosync_registration && !sync_users_.Empty()) {
    kosyncError(w, 402, 2005, "User registration is disabled.");
    return;
  }
  auto made = sync_users_.Create(*user, *key);
  if (!made) {
    log_->Error("adding a sync user failed", {{"err", made.error().message()}});
    kosyncError(w, 500, 2000, "Unknown server error.");
    return;
  }
  if (*made == SyncUsers::Created::kTaken) {
    kosyncError(w, 402, 2002, "Username is already registered.");
    return;
  }
  log_->Info("sync user added", {{"username", *user}});
  WriteJSON(w, 201, Json{{"username", *user}});
}

void Server::handleKosyncAuth(ResponseWriter& w, const Request& r) {
  if (!kosyncAuthorized(w, r)) return;
  WriteJSON(w, 200, Json{{"authorized", "OK"}});
}

void Server::handleKosyncPush(ResponseWriter& w, const Request& r) {
  if (!kosyncAuthorized(w, r)) return;
  auto body = DecodeJSONBody(r.body);
  if (!body || !body->is_object()) {
    kosyncError(w, 403, 2003, "Invalid request");
    return;
  }
  auto document = stringField(*body, "document");
  if (!document) {
    kosyncError(w, 403, 2004, "Field 'document' not provided.");
    return;
  }
  auto progress = stringField(*body, "progress");
  auto device = stringField(*body, "device");
  auto pct = body->find("percentage");
  if (!progress || !device || pct == body->end() || !pct->is_number() ||
      !std::isfinite(pct->get<double>())) {
    kosyncError(w, 403, 2003, "Invalid request");
    return;
  }
  ReadingPlace p;
  p.Device = *device;
  p.KODocument = *document;
  p.KOProgress = *progress;
  p.KOPercentage = std::clamp(pct->get<double>(), 0.0, 1.0);
  p.KODeviceID = stringField(*body, "device_id").value_or("");
  p.Updated = nowMillis();

  auto doc = progress_.Document(*document);
  std::optional<int64_t> chapter;
  if (doc && doc->Count() > 0) {
    // Front matter counts as the start of the first chapter; a place past
    // the chapters the file holds as its last one.
    int64_t k = DocFragmentIndex(*progress).value_or(1);
    int64_t i = std::clamp<int64_t>(k - 1 - kFrontMatterItems, 0, doc->Count() - 1);
    chapter = doc->ChapterAt(i);
  }
  Status saved;
  if (chapter) {
    p.Chapter = *chapter;
    // A page turn in KOReader is news whatever the other devices' clocks say.
    if (auto stored = progress_.Get(doc->Slug)) p.Updated = std::max(p.Updated, stored->Updated);
    auto got = progress_.Put(doc->Slug, p);
    if (!got) saved = Fail(got.error());
  } else {
    saved = progress_.PutForeign(*document, p);
  }
  if (!saved) {
    log_->Error("saving a KOReader place failed", {{"err", saved.error().message()}});
    kosyncError(w, 500, 2000, "Unknown server error.");
    return;
  }
  WriteJSON(w, 200, Json{{"document", *document}, {"timestamp", p.Updated / 1000}});
}

void Server::handleKosyncPull(ResponseWriter& w, const Request& r) {
  if (!kosyncAuthorized(w, r)) return;
  std::string document = r.PathValue("document");
  auto answer = [&](const ReadingPlace& p, const std::string& progress, double percentage,
                    const std::string& device_id) {
    WriteJSON(w, 200,
              Json{{"document", document},
                   {"percentage", percentage},
                   {"progress", progress},
                   {"device", p.Device.empty() ? std::string("quillery") : p.Device},
                   {"device_id", device_id},
                   {"timestamp", p.Updated / 1000}});
  };
  auto doc = progress_.Document(document);
  std::optional<ReadingPlace> p = doc ? progress_.Get(doc->Slug) : progress_.Foreign(document);
  if (!p) {
    WriteJSON(w, 200, Json::object());
    return;
  }
  // KOReader's own place in this very file goes back as it came.
  if (!doc || p->KODocument == document) {
    answer(*p, p->KOProgress, p->KOPercentage, p->KODeviceID);
    return;
  }
  int64_t count = doc->Count();
  int64_t i = doc->IndexOf(p->Chapter);
  if (count == 0 || i < 0) {
    WriteJSON(w, 200, Json::object());
    return;
  }
  // The place inside the chapter counts only when the file holds that chapter.
  double within = doc->ChapterAt(i) == p->Chapter ? p->Position : 0;
  double percentage = std::clamp((static_cast<double>(i) + within) / count, 0.0, 1.0);
  std::string device_id = p->KODeviceID.empty() ? kWebDeviceID : p->KODeviceID;
  answer(*p, ChapterStartXPointer(i + 1 + kFrontMatterItems), percentage, device_id);
}

}  // namespace quillery::server
