// The gate a client builds from Config::MaxConcurrent, and the time limit it
// takes from Config::Timeout. Internal to the browser module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/gate.h"

namespace quillery::browser {

// n slots for n > 0; no gate otherwise (acquiring always succeeds).
inline std::unique_ptr<Gate> makeSem(int64_t n) { return std::make_unique<Gate>(n); }

// The configured limit, or the strategy's default when it is 0.
inline std::chrono::nanoseconds TimeoutOr(std::chrono::nanoseconds configured,
                                          std::chrono::nanoseconds fallback) {
  return configured.count() == 0 ? fallback : configured;
}

}  // namespace quillery::browser
