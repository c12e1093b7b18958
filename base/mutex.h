// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands (see base/thread_annotations.h).
//
//   base::Mutex mu_;
//   int n_ GUARDED_BY(mu_) = 0;
//   base::CondVar changed_;
//
//   void add() EXCLUDES(mu_) {
//     base::MutexLock lock(mu_);
//     ++n_;
//     changed_.notifyAll();
//   }
//   void waitForOne() EXCLUDES(mu_) {
//     base::MutexLock lock(mu_);
//     while (n_ == 0) changed_.wait(mu_);
//   }
//
// Write the wait loop in the function that holds the lock, as above, rather
// than as a predicate lambda: the analysis checks a lambda's body on its own
// and cannot know that the lock is held there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable used with a base::Mutex that the caller holds. Like any
// condition variable it may wake without a notification: wait in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `until` has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, until) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
