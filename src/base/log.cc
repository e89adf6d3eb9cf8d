/*
 * Formats log records as single lines and hands them to a sink. Both Log overloads feed one
 * template, which filters by level, stamps the time, then appends the message and attributes,
 * quoting those texts that would blur the key=value layout. Level names and their parser translate
 * between numbers and a name with an offset. A logger's level and sink are set at construction,
 * and logging only reads them.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "base/text.h"

namespace quillery {

// Measures the offset from the nearest named level at or below, or from DEBUG when the level is
// lower still: 5 gives WARN+1, -6 gives DEBUG-2. to_string brings its own minus, so only the plus
// is added by hand.
std::string LevelName(int level) {
  auto named = [](const char* name, int off) {
    if (off == 0) return std::string(name);
    return std::string(name) + (off > 0 ? "+" : "") + std::to_string(off);
  };
  if (level < kLevelInfo) return named("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return named("INFO", level - kLevelInfo);
  if (level < kLevelError) return named("WARN", level - kLevelWarn);
  return named("ERROR", level - kLevelError);
}

std::optional<int> ParseLevel(std::string_view text) {
  // The sign stays with the number: warn+1 splits into warn and +1. Without a sign, cut is npos
  // and substr takes the whole text.
  size_t cut = text.find_first_of("+-");
  std::string_view name = text.substr(0, cut);
  int base;
  if (EqualFoldASCII(name, "debug")) base = kLevelDebug;
  else if (EqualFoldASCII(name, "info")) base = kLevelInfo;
  else if (EqualFoldASCII(name, "warn")) base = kLevelWarn;
  else if (EqualFoldASCII(name, "error")) base = kLevelError;
  else return std::nullopt;
  if (cut == std::string_view::npos) return base;
  auto off = ParseDecimalInt(text.substr(cut));
  // A sign without digits fails in ParseDecimalInt. The bound keeps the cast and the sum below
  // within int.
  if (!off || *off > 1000000 || *off < -1000000) return std::nullopt;
  return base + static_cast<int>(*off);
}

std::string LogValue::Text() const {
  // Needs an overload for each alternative of Value, or the visit does not compile.
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += " ";
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

std::string LogQuote(std::string_view s) {
  // An empty value is quoted so that it shows up as "" after the equals sign.
  bool quote = s.empty();
  for (size_t i = 0; i < s.size() && !quote;) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0 || r == ' ' || r == '"' || r == '=' || r < 0x20 || r == 0x7F || IsSpace(r) ||
        !IsPrint(r)) {
      quote = true;
    }
    i += len;
  }
  return quote ? Quote(s) : std::string(s);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ms
  // gives second 0 and -1, corrected to second -1 and 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", frac);
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds east of UTC, made positive above: 12600 gives 03:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Logger::Logger(int level)
    : Logger(level, [](std::string_view line) {
        // One write per record keeps lines whole when threads log at once.
        size_t done = 0;
        while (done < line.size()) {
          // The kernel may take only part of the line, so the loop goes on from the first unsent
          // byte and gives up on a result of 0 or less.
          ssize_t n = ::write(1, line.data() + done, line.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }) {}

Logger::Logger(int level, Sink sink) : level_(level), sink_(std::move(sink)) {}

// The template can be defined in this source file because its callers, the two Log overloads,
// instantiate it here.
template <typename It>
void Logger::write(int level, std::string_view msg, It begin, It end) const {
  // Tested before any formatting, so a dropped record costs no string building. Calling an empty
  // std::function would throw, hence the sink test.
  if (!Enabled(level) || !sink_) return;
  std::string line = "time=" + FormatLogTime(std::chrono::system_clock::now());
  line += " level=" + LevelName(level);
  line += " msg=" + LogQuote(msg);
  for (It it = begin; it != end; ++it) {
    line += " ";
    line += LogQuote(it->key);
    line += "=";
    line += LogQuote(it->value.Text());
  }
  line += "\n";
  sink_(line);
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  write(level, msg, attrs.begin(), attrs.end());
}

void Logger::Log(int level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  write(level, msg, attrs.begin(), attrs.end());
}

std::shared_ptr<Logger> Logger::Discard() {
  // The threshold of 1008 lets Enabled refuse the named levels; the empty sink stops anything at
  // or above it.
  return std::make_shared<Logger>(kLevelError + 1000, Sink());
}

}  // namespace quillery
