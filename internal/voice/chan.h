// A bounded queue with the semantics of a buffered Go channel, and a
// closed-once broadcast signal.
//
// Chan<T>: push() waits for room, or until an optional Signal is closed (the
// value is then dropped); pop() waits for a value and returns nullopt once the
// queue is closed and drained. close() is called once, by the one producer;
// pushing after close() is a programming error. Values popped belong to the
// consumer.
//
// Signal: close() once (later calls do nothing); everyone waiting on it, and
// every Chan::push waiting with it, wakes up.
//
// Thread safety: every member of both types is safe from any thread.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace voice {

class Signal {
 public:
  // Closes the signal; returns true on the first call only.
  bool close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) return false;
    cv_.notify_all();
    // Run under mu_ so that unsubscribe() returns only once no callback
    // of its subscriber is running any more.
    for (auto& w : watchers_) w();
    return true;
  }

  bool closed() const { return closed_.load(); }

  // Waits until the signal is closed or `until` passes; true when closed.
  template <class Clock, class Duration>
  bool waitUntil(std::chrono::time_point<Clock, Duration> until) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, until, [&] { return closed_.load(); });
  }

  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_.load(); });
  }

  // Calls `wake` (once) when the signal closes, from the closing thread.
  using Watch = std::list<std::function<void()>>::iterator;
  Watch subscribe(std::function<void()> wake) const {
    std::lock_guard<std::mutex> lock(mu_);
    return watchers_.insert(watchers_.end(), std::move(wake));
  }
  void unsubscribe(Watch w) const {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(w);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  mutable std::list<std::function<void()>> watchers_;  // guarded by mu_
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `v`, waiting while the queue is full. Returns false, dropping
  // `v`, when `stop` is (or becomes) closed before there is room.
  bool push(T v, const Signal* stop = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      assert(!closed_ && "push on a closed Chan");
      if (items_.size() < capacity_ && !(stop && stop->closed())) {
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
      }
    }
    std::optional<Signal::Watch> watch;
    if (stop) {
      watch = stop->subscribe([this] {
        std::lock_guard<std::mutex> lock(mu_);
        notFull_.notify_all();
      });
    }
    bool pushed = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      notFull_.wait(lock, [&] { return items_.size() < capacity_ || (stop && stop->closed()); });
      if (!(stop && stop->closed())) {
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        pushed = true;
      }
    }
    if (watch) stop->unsubscribe(*watch);
    return pushed;
  }

  // The next value, waiting for one; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  // Like pop(), but gives up at `until`. `timedOut` tells a timeout apart
  // from the end of the queue.
  template <class Clock, class Duration>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Duration> until, bool& timedOut) {
    std::unique_lock<std::mutex> lock(mu_);
    timedOut = !notEmpty_.wait_until(lock, until, [&] { return !items_.empty() || closed_; });
    if (timedOut) return std::nullopt;
    return takeLocked();
  }

  // Marks the end of the stream; waiting consumers wake up. Call once.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    assert(!closed_ && "Chan closed twice");
    closed_ = true;
    notEmpty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace voice
