#include "server/speech_text.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "server/reply.h"
#include "server/server.h"

namespace quillery::server {

namespace {

struct Replacement {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

// Every literal of the patterns is ASCII and every negated class excludes
// only ASCII, so matching bytes (Latin-1) gives the same matches as matching
// characters on valid UTF-8, and lets invalid bytes match "." and "[^`]" as
// any other character would.
std::array<Replacement, 9> compile() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  const std::pair<const char*, const char*> table[] = {
      {R"((?m)^#{1,6}\s+)", ""},
      {R"(\*{1,3}|_{1,3})", ""},
      {R"((?s)```.*?```)", ""},
      {R"(`[^`]*`)", ""},
      {R"(!\[[^\]]*\]\([^)]+\))", ""},
      {R"(\[([^\]]+)\]\([^)]+\))", R"(\1)"},
      {R"((?m)^>\s?)", ""},
      {R"((?m)^[-*_]{3,}\s*$)", ""},
      {R"(\n{3,})", "\n\n"},
  };
  std::array<Replacement, 9> out;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].re = std::make_unique<RE2>(table[i].first, opts);
    out[i].rewrite = table[i].second;
  }
  return out;
}

}  // namespace

std::string stripMarkdown(std::string_view markdown) {
  static const std::array<Replacement, 9> kSteps = compile();
  std::string text(markdown);
  for (const auto& step : kSteps) RE2::GlobalReplace(&text, *step.re, step.rewrite);
  return std::string(TrimSpace(text));
}

void Server::handleChapterText(ResponseWriter& w, const Request& r) {
  auto n = ParsePositive(r.PathValue("n"));
  if (!n) return NotFound(w);
  // A slug the library refuses reads as a missing chapter.
  auto text = writer_->ReadChapter(r.PathValue("slug"), *n);
  if (!text) return NotFound(w);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(stripMarkdown(*text));
}

}  // namespace quillery::server
