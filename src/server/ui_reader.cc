// The chapter reader page.
#include "server/ui_reader.h"

#include <ctemplate/template.h>

#include <cctype>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "markdown/markdown.h"
#include "http/reply.h"
#include "server/server.h"
#include "server/web_files.h"

namespace quillery::server {

using http::Request;
using http::ResponseWriter;
using markdown::Md;

const std::vector<std::string>& kokoroVoices() {
  static const std::vector<std::string> kVoices = {
      "af_alloy",    "af_aoede",      "af_bella",   "af_heart",    "af_jadzia",  "af_jessica",
      "af_kore",     "af_nicole",     "af_nova",    "af_river",    "af_sarah",   "af_sky",
      "am_adam",     "am_echo",       "am_eric",    "am_fenrir",   "am_liam",    "am_michael",
      "am_onyx",     "am_puck",       "bf_alice",   "bf_emma",     "bf_lily",    "bm_daniel",
      "bm_fable",    "bm_george",     "bm_lewis",   "ef_dora",     "em_alex",    "ff_siwis",
      "hf_alpha",    "hf_beta",       "hm_omega",   "hm_psi",      "if_sara",    "im_nicola",
      "jf_alpha",    "jf_gongitsune", "jf_nezumi",  "jf_tebukuro", "jm_kumo",    "pf_dora",
      "pm_alex",     "zf_xiaobei",    "zf_xiaoni",  "zf_xiaoxiao", "zf_xiaoyi",  "zm_yunjian",
      "zm_yunxi",    "zm_yunxia",     "zm_yunyang",
  };
  return kVoices;
}

std::string firstHeading(std::string_view md, std::string_view fallback) {
  // At most 20 pieces: the last one holds the rest of the text.
  for (int piece = 0; piece < 20 && !md.empty(); ++piece) {
    size_t nl = piece == 19 ? std::string_view::npos : md.find('\n');
    std::string_view line = md.substr(0, nl);
    md = nl == std::string_view::npos ? std::string_view() : md.substr(nl + 1);
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("# ")) t.remove_prefix(2);
    return std::string(t);
  }
  return std::string(fallback);
}

std::string VoiceName(std::string_view id) {
  // Kokoro's names are <language><sex>_<name>: "bf_emma" is Emma, a British
  // English woman's voice.
  static constexpr std::pair<char, std::string_view> kLanguages[] = {
      {'a', "American English"}, {'b', "British English"}, {'e', "Spanish"},
      {'f', "French"},           {'h', "Hindi"},           {'i', "Italian"},
      {'j', "Japanese"},         {'p', "Brazilian Portuguese"}, {'z', "Mandarin Chinese"},
  };
  if (id.size() < 4 || id[2] != '_' || (id[1] != 'f' && id[1] != 'm')) return std::string(id);
  std::string_view language;
  for (const auto& [code, name] : kLanguages) {
    if (code == id[0]) language = name;
  }
  if (language.empty()) return std::string(id);
  std::string name(id.substr(3));
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return Format("%s (%s, %s)", name, language, id[1] == 'f' ? "female" : "male");
}

AdjacentChapters adjacentChapters(const std::vector<writer::ChapterInfo>& chapters, int64_t n) {
  for (size_t i = 0; i < chapters.size(); ++i) {
    if (chapters[i].Number != n) continue;
    AdjacentChapters a;
    if (i > 0) a.prev = chapters[i - 1].Number;
    if (i + 1 < chapters.size()) a.next = chapters[i + 1].Number;
    return a;
  }
  return {};
}

bool StampSettled(const writer::FileStamp& stamp, std::chrono::system_clock::time_point now) {
  // Covers two-second timestamps and the kernel's coarse clock.
  return stamp.changed() < now - std::chrono::seconds(3);
}

std::shared_ptr<const ReaderPages::Page> ReaderPages::Find(const std::string& slug, int64_t n,
                                                          const Listing& listing,
                                                          uint64_t text_hash,
                                                          std::optional<writer::FileStamp> stamp) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pages_.find({slug, n});
  if (it == pages_.end() || it->second.listing != listing || it->second.text_hash != text_hash) {
    return nullptr;
  }
  it->second.used = ++clock_;
  if (stamp) it->second.stamp = stamp;
  return it->second.page;
}

std::shared_ptr<const ReaderPages::Page> ReaderPages::FindByStamp(const std::string& slug,
                                                                 int64_t n,
                                                                 const Listing& listing,
                                                                 const writer::FileStamp& stamp) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pages_.find({slug, n});
  if (it == pages_.end() || it->second.listing != listing || it->second.stamp != stamp) {
    return nullptr;
  }
  it->second.used = ++clock_;
  return it->second.page;
}

void ReaderPages::Keep(const std::string& slug, int64_t n, Listing listing, uint64_t text_hash,
                       std::optional<writer::FileStamp> stamp, std::shared_ptr<const Page> page) {
  std::lock_guard<std::mutex> l(mu_);
  if (pages_.size() >= kMaxPages && !pages_.contains({slug, n})) {
    auto oldest = pages_.begin();
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    pages_.erase(oldest);
  }
  pages_[{slug, n}] = Entry{std::move(listing), text_hash, stamp, std::move(page), ++clock_};
}

namespace {

using ctemplate::TemplateDictionary;

// A kept page in the form the request asks for, as it is.
void sendKept(ResponseWriter& w, const Request& r, std::shared_ptr<const ReaderPages::Page> p) {
  // The same address answers in two forms; a browser cache keeps them apart.
  w.header().Set("Vary", "HX-Request");
  std::string_view body = isHTMX(r) ? p->htmx : p->page;
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.WriteKept(std::move(p), std::span<const std::string_view>(&body, 1));
}

void setText(TemplateDictionary* d, const char* name, std::string_view v) {
  d->SetValue(name, ctemplate::TemplateString(v.data(), v.size()));
}

// One entry of the drawer; the current chapter's is marked.
std::string drawerEntry(std::string_view slug_path, const writer::ChapterInfo& c, bool current) {
  TemplateDictionary d("drawerEntry");
  setText(&d, "SLUG_PATH", slug_path);
  d.SetIntValue("N", c.Number);
  d.ShowSection(current ? "CURRENT" : "OTHER");
  if (c.Title.empty()) {
    d.ShowSection("NO_TITLE");
  } else {
    setText(d.AddSectionDictionary("TITLE"), "TITLE_TEXT", c.Title);
  }
  std::string entry;
  RenderTemplate("drawerEntry", d, &entry);
  return entry;
}

// Every chapter's entry, none of them current.
DrawerText drawerEntries(const std::string& slug, const ChapterList& chapters) {
  DrawerText d;
  d.starts.reserve(chapters.size() + 1);
  const std::string slug_path = EscapePathSegment(slug);
  for (const auto& c : chapters) {
    d.starts.push_back(d.text.size());
    d.text += drawerEntry(slug_path, c, false);
  }
  d.starts.push_back(d.text.size());
  return d;
}

}  // namespace

void Server::handleChapter(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto n = ParsePositive(r.PathValue("n"));
  if (!n) {
    RespondError(w, r, page_assets_, 404, "");
    return;
  }
  // A chapter file whose stamp is settled and matches the kept page's is
  // not read again: one status call instead of reading and hashing it.
  auto stamp = writer_->ChapterStamp(slug, *n);
  if (stamp && !StampSettled(*stamp, std::chrono::system_clock::now())) stamp.reset();
  auto chapters = library_.ListChapters(slug);
  if (stamp) {
    if (auto kept = reader_pages_.FindByStamp(slug, *n, chapters, *stamp)) {
      sendKept(w, r, std::move(kept));
      return;
    }
  }
  auto raw = writer_->ReadChapter(slug, *n);
  if (!raw) {
    RespondError(w, r, page_assets_, 404, "");
    return;
  }
  // tells a rewritten chapter from the one a kept page shows
  const uint64_t text_hash = FNV1a(*raw);
  if (auto kept = reader_pages_.Find(slug, *n, chapters, text_hash, stamp)) {
    sendKept(w, r, std::move(kept));
    return;
  }
  http::RequireHandlerThread(r);
  std::string html;
  if (auto st = Md().Convert(*raw, &html); !st) {
    log_->Error("failed to render the chapter", {{"err", st.error().message()}});
    RespondError(w, r, page_assets_, 500, "failed to render the chapter");
    return;
  }
  // The stored heading line leads the text; the page's one heading is the
  // chapter title above the article, so that line shows as plain text.
  if (html.starts_with("<h1>")) {
    if (size_t end = html.find("</h1>"); end != std::string::npos) {
      html = "<div class=\"chapter-heading-line\">" + html.substr(4, end - 4) + "</div>" +
             html.substr(end + 5);
    }
  }
  AdjacentChapters adj = adjacentChapters(*chapters, *n);
  std::string heading = firstHeading(*raw, Format("Chapter %d", *n));
  std::string title = writer::SplitChapterTitle(heading).Title;

  // The page carries the drawer's shell with the neighbours only; the whole
  // list comes from the drawer route when the drawer first opens.
  const std::string slug_path = EscapePathSegment(slug);
  std::string neighbours;
  for (const auto& c : *chapters) {
    if (c.Number == adj.prev || c.Number == *n || c.Number == adj.next) {
      neighbours += drawerEntry(slug_path, c, c.Number == *n);
    }
  }

  TemplateDictionary dict("chapter");
  setText(&dict, "SLUG", slug);
  setText(&dict, "SLUG_PATH", EscapePathSegment(slug));
  setText(&dict, "TITLE", title);
  setText(&dict, "HTML", html);
  setText(&dict, "DRAWER", neighbours);
  dict.SetIntValue("CHAPTER_N", *n);
  dict.SetIntValue("PREV_N", adj.prev);
  dict.SetIntValue("NEXT_N", adj.next);
  dict.ShowSection(adj.prev != 0 ? "PREV" : "NO_PREV");
  dict.ShowSection(adj.next != 0 ? "NEXT" : "NO_NEXT");
  dict.SetIntValue("LAST_N", chapters->empty() ? *n : chapters->back().Number);
  // Without a narration server the page has no player, only the chapter
  // controls and the text settings.
  const bool narration = !kokoro_url_.empty();
  if (narration) {
    TemplateDictionary* player = dict.AddSectionDictionary("NARRATION");
    for (const auto& v : kokoroVoices()) {
      TemplateDictionary* opt = player->AddSectionDictionary("VOICES");
      setText(opt, "VOICE", v);
      setText(opt, "VOICE_NAME", VoiceName(v));
      if (v == kokoro_voice_) opt->ShowSection("SELECTED");
    }
  }
  setText(&dict, "READER_JS",
          narration ? PageScript({"progress.js", "reader.js", "player.js"})
                    : PageScript({"progress.js", "reader.js"}));

  std::string fragment;
  RenderTemplate("chapter", dict, &fragment);
  auto page = std::make_shared<ReaderPages::Page>();
  page->htmx = TitleTag(title) + fragment;
  page->page = WholePage(page_assets_, title, fragment);
  reader_pages_.Keep(slug, *n, chapters, text_hash, stamp, page);
  sendKept(w, r, std::move(page));
}

void Server::handleDrawer(ResponseWriter& w, const Request& r) {
  std::string slug = r.PathValue("slug");
  auto chapters = library_.ListChapters(slug);
  if (!chapters || chapters->empty()) {
    RespondError(w, r, page_assets_, 404, "");
    return;
  }
  // Rendered once per listing and kept, so its entity tag and compressed
  // forms are made once too; the browser keeps it and asks again with its
  // tag, which a listing that did not change answers with 304.
  auto entries = page_cache_.Drawer(slug, chapters, [&] {
    http::RequireHandlerThread(r);
    return drawerEntries(slug, *chapters);
  });
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Content-Length", std::to_string(entries->text.size()));
  w.WriteHeader(200);
  std::string_view text = entries->text;
  (void)w.WriteKept(entries, std::span<const std::string_view>(&text, 1));
}

}  // namespace quillery::server
