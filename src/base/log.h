// The structured logger.
//
// One record a line: time=... level=... msg=... key=value ..., attributes in
// the order given. Values are written bare unless they are empty or hold a
// space, a double quote, an equals sign, a control character, a Unicode space,
// a non-printable character or invalid UTF-8; then they are quoted (%q).
// Records below the logger's level are dropped. Thread-safe: each record is
// written whole with one call to the sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillery {

enum LogLevel : int { kLevelDebug = -4, kLevelInfo = 0, kLevelWarn = 4, kLevelError = 8 };

// DEBUG, INFO, WARN, ERROR; levels between names print as the lower name and
// the offset (INFO+2, DEBUG-2).
std::string LevelName(int level);
// "debug", "info", "warn", "error" in any letter case, optionally followed by
// "+N" or "-N". nullopt when the text does not read so.
std::optional<int> ParseLevel(std::string_view text);

class LogValue {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, bool, double,
                             std::chrono::nanoseconds, std::vector<std::string>>;
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(const Error& e) : v_(e.message()) {}
  LogValue(bool b) : v_(b) {}
  LogValue(int i) : v_(static_cast<int64_t>(i)) {}
  LogValue(long i) : v_(static_cast<int64_t>(i)) {}
  LogValue(long long i) : v_(static_cast<int64_t>(i)) {}
  LogValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  LogValue(double d) : v_(d) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(std::vector<std::string> list) : v_(std::move(list)) {}

  // The value's text before quoting.
  std::string Text() const;

 private:
  Value v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// Writes a value bare or quoted, as the line format says.
std::string LogQuote(std::string_view text);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  explicit Logger(int level);
  Logger(int level, Sink sink);

  bool Enabled(int level) const { return level >= level_; }
  int level() const { return level_; }

  void Log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(int level, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(kLevelError, msg, attrs);
  }

  // A logger that drops everything (for tests and tools).
  static std::shared_ptr<Logger> Discard();

 private:
  template <typename It>
  void write(int level, std::string_view msg, It begin, It end) const;

  int level_;
  Sink sink_;
};

// The local time as 2026-12-20T14:07:05.123+01:00 (Z for UTC).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace quillery
