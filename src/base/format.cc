/*
 * Turns a format string and typed arguments into text, and durations into compact text. FormatList
 * and ErrorfList share one scanner, which also hands back the first %w error so that ErrorfList
 * can attach it as the cause. Arguments are views and pointers, so they must outlive the call.
 */
#include "base/format.h"

#include <cstdio>

#include "base/text.h"

namespace quillery {

namespace {

std::string plain(const FmtArg::Value& v) {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error* e) const { return e->message(); }
  };
  return std::visit(Visitor{}, v);
}

std::string formatted(std::string_view fmt, std::initializer_list<FmtArg> args,
                      const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone percent sign at the very end is kept as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    // Parse an optional precision for %f.
    size_t j = i + 1;
    // -1 means no precision was given and later becomes 6, the printf default; "%.f" gives 0.
    int precision = -1;
    if (fmt[j] == '.') {
      precision = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision = precision * 10 + (fmt[j++] - '0');
    }
    // The text ended inside a precision, as in "%.2", so the rest is copied unchanged.
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char verb = fmt[j];
    // Moves to the verb, so the loop's own step continues after it.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = (it++)->value();
    switch (verb) {
      case 'q':
        out += Quote(plain(v));
        break;
      case 'f': {
        // An argument that is not a number prints as zero.
        double d = 0;
        if (auto p = std::get_if<double>(&v)) d = *p;
        else if (auto p = std::get_if<int64_t>(&v)) d = static_cast<double>(*p);
        else if (auto p = std::get_if<uint64_t>(&v)) d = static_cast<double>(*p);
        // The largest double has 309 digits before the point, which fit here with room for
        // decimals; snprintf cuts anything longer.
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, d);
        out += buf;
        break;
      }
      case 'w':
        // Keeps the first error only; a non-error argument for %w is just printed.
        if (auto p = std::get_if<const Error*>(&v); p && cause && !*cause) *cause = *p;
        out += plain(v);
        break;
      default:
        out += plain(v);
        break;
    }
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatted(fmt, args, nullptr);
}

Error ErrorfList(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* cause = nullptr;
  std::string msg = formatted(fmt, args, &cause);
  if (cause) return Error(std::move(msg), *cause);
  return Error(std::move(msg));
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
void appendFrac(std::string* out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  *out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Filled from the right to keep leading zeros: v = 1050 with prec 3 leaves 50, becomes "050",
  // then "05" after trimming, and prints 1.05.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  *out += ".";
  *out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Adding one before negating avoids overflow for the smallest int64_t, whose positive value
  // doesn't fit.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (neg) out = "-";
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFrac(&out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFrac(&out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are printed after hours even when zero, so an hour reads 1h0m0s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // The remainder within the minute, in nanoseconds: 61.5s leaves 1500000000, which prints as 1.5
  // after "1m".
  appendFrac(&out, u % 60000000000ULL, 9);
  out += "s";
  return out;
}

}  // namespace quillery
