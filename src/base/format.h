// Printf-style formatting in the house form of messages.
//
//   %s  a value plainly (an Error prints its text)
//   %d  an integer
//   %q  a string double-quoted with escapes (see Quote)
//   %w  an Error's text; Errorf attaches the first %w argument as the cause
//   %v  any value plainly
//   %.Nf a floating-point number with N decimals, rounded as printf does
//   %%  a percent sign
//
// A missing argument prints "%!v(MISSING)"; extra arguments are ignored.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace quillery {

class FmtArg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, const Error*>;

  FmtArg(const char* s) : v_(std::string_view(s)) {}
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T i) : v_(static_cast<uint64_t>(i)) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(const Error& e) : v_(&e) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string FormatList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  return FormatList(fmt, {FmtArg(args)...});
}

// Builds an Error whose text is the formatted message; the first Error passed
// for a %w becomes its cause, so kind tests see through it.
Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return ErrorfList(fmt, {FmtArg(args)...});
}

// Compact duration text, largest units first: 0s, 250ms, 1.5s, 6s, 1m36s, 1h2m3s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillery
