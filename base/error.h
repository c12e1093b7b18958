// Error values with an attached cause: each level adds what it was doing in
// front of the message of the error it wraps.
//
// An Error is an immutable, cheaply copyable value. Error::wrap(prefix, cause)
// prints as the prefix followed by the cause's message and keeps the cause
// reachable through cause(), so callers can inspect what went wrong below.
// Sentinel errors compare by identity: a copy of a sentinel `is` that
// sentinel, a fresh Error with the same text is not.
//
// Thread safety: distinct objects safe; shared const objects safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace base {

class Error {
 public:
  // A new error with the given message and no cause.
  explicit Error(std::string message);
  // A new error with a machine-readable code (for example an SQLSTATE).
  Error(std::string message, std::string code);

  // prefix + cause.message(); the cause stays attached.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return rep_->message; }
  const std::string& code() const { return rep_->code; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error, or any error in its cause chain, is `target`
  // (identity, not text).
  bool is(const Error& target) const;
  // The first code found along the cause chain, or empty.
  std::string findCode() const;

 private:
  struct Rep {
    std::string message;
    std::string code;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Result of a fallible operation: a value or an Error.
template <class T>
using Result = tl::expected<T, Error>;
// Result of a fallible operation without a value.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

}  // namespace base
