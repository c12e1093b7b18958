// Context: a deadline, a cancellation signal and typed values for one call tree.
//
// A Context is an immutable handle; derived contexts (withDeadline, withTimeout,
// withCancel, withValue) point at their parent. A child is done when it or any
// ancestor is cancelled or its effective deadline (the earliest along the
// chain) has passed. Cancelling a child never affects its parent.
//
// Values are looked up by key type: withValue<Key>(v) stores a std::any under
// Key; value<Key>() returns the nearest such entry. Readers decide which value
// type counts (a value of another type can be treated as absent).
//
// Thread safety: a Context may be shared and used from any number of threads;
// cancel() may be called concurrently with waiters.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Errors reported by err(); compare with Error::is.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // The empty root: no deadline, never cancelled, no values.
  static Context background();

  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;
  // A child that cancel() ends (also done when this context is).
  Context withCancel() const;
  template <class Key>
  Context withValue(std::any value) const {
    return withValueImpl(std::type_index(typeid(Key)), std::move(value));
  }

  // Ends this context and every context derived from it. Idempotent. Only
  // contexts made by withCancel, withDeadline or withTimeout can be ended
  // this way; on background() and on a withValue context it does nothing.
  void cancel() const;

  // The effective deadline (earliest along the chain), if any.
  std::optional<Clock::time_point> deadline() const;
  bool done() const;
  // Why the context is done: errCanceled or errDeadlineExceeded; empty while live.
  std::optional<Error> err() const;

  // Waits until the context is done or `until` passes, whichever comes first.
  // Returns true when the context is done.
  bool waitUntil(Clock::time_point until) const;

  // The nearest value stored under Key, or nullptr.
  template <class Key>
  const std::any* value() const {
    return valueImpl(std::type_index(typeid(Key)));
  }

  struct Node;  // implementation detail

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context withValueImpl(std::type_index key, std::any value) const;
  const std::any* valueImpl(std::type_index key) const;
  std::shared_ptr<Node> node_;
};

}  // namespace base
