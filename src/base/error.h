// Error values and Result<T>.
//
// An Error carries its full message text and, when it wraps a cause, the cause
// itself, so a caller can ask whether the chain holds a cancellation, a
// deadline or a missing file. Errors are immutable values, cheap to copy and
// safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillery {

// The few kinds of failure callers test for; everything else is kOther.
// kNoSpace: the file system is full (or the user's quota spent), so every
// later write fails as well. kIncomplete: the work ran to its end, but part
// of it failed (a command then exits with status 2). kBusy: every place the
// work could go is taken; the same request may succeed later.
enum class ErrorKind { kOther, kCanceled, kDeadline, kNotFound, kNoSpace, kIncomplete, kBusy };

class Error {
 public:
  Error() = default;  // an empty "error" message, kind kOther
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);
  // `message` is the whole text (usually ending in the cause's text).
  Error(std::string message, const Error& cause);

  const std::string& message() const;
  ErrorKind kind() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind k) const;
  bool IsCanceled() const { return Is(ErrorKind::kCanceled); }
  bool IsDeadline() const { return Is(ErrorKind::kDeadline); }
  bool IsNotFound() const { return Is(ErrorKind::kNotFound); }
  bool IsNoSpace() const { return Is(ErrorKind::kNoSpace); }
  bool IsIncomplete() const { return Is(ErrorKind::kIncomplete); }
  bool IsBusy() const { return Is(ErrorKind::kBusy); }

 private:
  struct Node;
  static const std::string& emptyError();
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected<Error>(Error(std::move(msg)));
}

// The errors a Context ends with.
const Error& CanceledError();  // "context canceled"
const Error& DeadlineError();  // "context deadline exceeded"

}  // namespace quillery
