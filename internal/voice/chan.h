// A bounded queue between threads, and a closed-once broadcast signal.
//
// Chan<T>: push() waits for room, or until an optional Signal is closed (the
// value is then dropped); pop() waits for a value and returns nullopt once the
// queue is closed and drained. close() is called once, by the one producer;
// pushing after close() is a programming error. Values popped belong to the
// consumer.
//
// Signal: close() once (later calls do nothing); every Chan::push waiting
// with it, and every other subscriber, wakes up.
//
// Thread safety: every member of both types is safe from any thread.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace voice {

class Signal {
 public:
  // Closes the signal; returns true on the first call only.
  bool close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_.exchange(true)) return false;
    // Run under mu_ so that unsubscribe() returns only once no callback
    // of its subscriber is running any more.
    for (auto& w : watchers_) w();
    return true;
  }

  bool closed() const { return closed_.load(); }

  // Calls `wake` (once) when the signal closes, from the closing thread.
  using Watch = std::list<std::function<void()>>::iterator;
  Watch subscribe(std::function<void()> wake) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return watchers_.insert(watchers_.end(), std::move(wake));
  }
  void unsubscribe(Watch w) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    watchers_.erase(w);
  }

 private:
  mutable base::Mutex mu_;
  std::atomic<bool> closed_{false};
  mutable std::list<std::function<void()>> watchers_ GUARDED_BY(mu_);
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `v`, waiting while the queue is full. Returns false, dropping
  // `v`, when `stop` is (or becomes) closed before there is room.
  bool push(T v, const Signal* stop = nullptr) EXCLUDES(mu_) {
    if (tryPush(v, stop)) return true;
    std::optional<Signal::Watch> watch;
    if (stop) {
      watch = stop->subscribe([this] {
        base::MutexLock lock(mu_);
        notFull_.notifyAll();
      });
    }
    bool pushed = false;
    {
      base::MutexLock lock(mu_);
      while (items_.size() >= capacity_ && !(stop && stop->closed())) notFull_.wait(mu_);
      if (!(stop && stop->closed())) {
        items_.push_back(std::move(v));
        notEmpty_.notifyOne();
        pushed = true;
      }
    }
    if (watch) stop->unsubscribe(*watch);
    return pushed;
  }

  // The next value, waiting for one; nullopt once closed and drained.
  std::optional<T> pop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (items_.empty() && !closed_) notEmpty_.wait(mu_);
    return takeLocked();
  }

  // Like pop(), but gives up at `until`. `timedOut` tells a timeout apart
  // from the end of the queue.
  template <class Clock, class Duration>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Duration> until, bool& timedOut) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    timedOut = false;
    while (items_.empty() && !closed_) {
      if (!notEmpty_.waitUntil(mu_, until)) {
        timedOut = items_.empty() && !closed_;
        break;
      }
    }
    if (timedOut) return std::nullopt;
    return takeLocked();
  }

  // Marks the end of the stream; waiting consumers wake up. Call once.
  void close() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    assert(!closed_ && "Chan closed twice");
    closed_ = true;
    notEmpty_.notifyAll();
  }

  std::size_t size() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  bool closed() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Queues `v` when there is room and `stop` is not closed; `v` is left as
  // it was otherwise.
  bool tryPush(T& v, const Signal* stop) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    assert(!closed_ && "push on a closed Chan");
    if (items_.size() >= capacity_ || (stop && stop->closed())) return false;
    items_.push_back(std::move(v));
    notEmpty_.notifyOne();
    return true;
  }

  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.notifyOne();
    return v;
  }

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar notEmpty_;
  base::CondVar notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace voice
