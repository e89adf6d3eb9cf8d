// Runs a callable when the scope ends, on every way out (return or throw).
//
//   auto undo = ScopeExit([&] { busy = false; });
//
// Release() drops the call (the work it would undo went through). Not
// copyable or movable: it belongs to the scope that made it.
#pragma once

#include <type_traits>
#include <utility>

namespace quillery {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  void Release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace quillery
