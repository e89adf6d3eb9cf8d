/*
 * Implements errors as shared pointers to immutable nodes, each linking to its cause, so copying
 * an Error shares its node. A default Error has no node, and the accessors then answer with an
 * empty text, kOther and no cause.
 */
#include "base/error.h"

namespace quillery {

struct Error::Node {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  std::shared_ptr<const Error> cause;
};

const std::string& Error::message() const { return node_ ? node_->message : emptyError(); }
ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kOther; }
const Error* Error::cause() const { return node_ && node_->cause ? node_->cause.get() : nullptr; }

Error::Error(std::string message, ErrorKind kind)
    : node_(std::make_shared<Node>(Node{std::move(message), kind, nullptr})) {}

// A wrapping error is kOther itself; the cause's kind is found through Is.
Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<Node>(
          Node{std::move(message), ErrorKind::kOther, std::make_shared<const Error>(cause)})) {}

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == k) return true;
  }
  return false;
}

// Never freed, so returned references stay valid during static destruction.
const std::string& Error::emptyError() {
  static const std::string* empty = new std::string();
  return *empty;
}

const Error& CanceledError() {
  static const Error* e = new Error("context canceled", ErrorKind::kCanceled);
  return *e;
}

const Error& DeadlineError() {
  static const Error* e = new Error("context deadline exceeded", ErrorKind::kDeadline);
  return *e;
}

}  // namespace quillery
