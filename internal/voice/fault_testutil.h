// The connection-fault walk that the sessions' fault tests share: a watchdog
// for calls that never return, the thread count, the errors a broken
// connection can cause, and a local speech service with an injected fault.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/voice/config.h"
#include "internal/voice/ws_transport.h"
#include "tests/speech/speech_server.h"

namespace voice::testutil {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No single call may take longer than this (a generous bound: a hang, not a
// slow machine, is what it catches).
inline constexpr auto kBound = 20s;
// Far more reads and writes than either session makes.
inline constexpr std::uint64_t kMaxSteps = 64;

inline std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A joined thread can stay listed for a moment after pthread_join returns.
inline bool waitThreadCount(std::size_t want) {
  const auto until = Clock::now() + kBound;
  while (threadCount() != want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string faultName(WsFault f) {
  return fmt::format("{} {}", f.op == WsFault::Op::Read ? "read" : "write", f.n);
}

// Aborts the process when one step runs well past kBound: a call that never
// returns cannot be recovered from inside the test, and the step's name is
// what the failure must show.
class Watchdog {
 public:
  Watchdog() : thread_([this](const std::stop_token& stop) { watch(stop); }) {}

  void step(std::string name) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    step_ = std::move(name);
    since_ = Clock::now();
    armed_ = true;
  }
  void idle() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    armed_ = false;
  }

 private:
  void watch(const std::stop_token& stop) EXCLUDES(mu_) {
    // The stop request (from the destructor) takes mu_, so it cannot fall
    // between the check and the wait below.
    const std::stop_callback wake(stop, [this] {
      base::MutexLock lock(mu_);
      cv_.notifyAll();
    });
    base::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (armed_ && Clock::now() - since_ > kBound + 10s) {
        std::fprintf(stderr, "hang: %s did not return within %lld s\n", step_.c_str(),
                     static_cast<long long>(std::chrono::seconds(kBound + 10s).count()));
        std::fflush(stderr);
        std::abort();
      }
      (void)cv_.waitUntil(mu_, Clock::now() + 50ms);
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::string step_ GUARDED_BY(mu_);
  Clock::time_point since_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: uses the members above
};

// What a connection broken by the fault (or closed because of it) makes the
// transport report, whichever call meets it first.
inline const std::string kReset = std::strerror(ECONNRESET);
inline const std::vector<std::string> kWriteErrors = {
    "websocket write: " + kReset,            // the injected fault itself
    "websocket write: Operation canceled",   // closed while the write was under way
    "websocket write: Bad file descriptor",  // started after the close
};
inline const std::vector<std::string> kReadErrors = {
    "websocket read: " + kReset,
    "websocket read: Operation canceled",
    "websocket read: Bad file descriptor",
};

// A fresh local speech service per run, and the fault its sessions' connections
// are dialled with (options()).
class FaultRig {
 public:
  // Starts a fresh service with `add` and makes the injector for `fault`.
  // The server's threads all end in stop(), so a thread count taken before
  // this call must be met again after it.
  template <class Add>
  void serve(Add add, WsFault fault) {
    server_ = std::make_unique<speechtest::SpeechServer>();
    add(*server_);
    ASSERT_TRUE(server_->start());
    cfg_ = kConfig;
    cfg_.SpeechHost = server_->hostPort();
    faults_ = std::make_shared<WsFaultInjector>(fault);
  }
  // Stops the service; whether the fault was hit.
  bool stop() {
    const bool hit = faults_->hits() > 0;
    faults_.reset();
    watch.step("stopping the service");
    server_.reset();
    watch.idle();
    return hit;
  }

  // kConfig pointed at the service.
  const Config& config() const { return cfg_; }
  // The options that inject the fault.
  WsOptions options() const { return {.faults = faults_}; }

  static inline const Config kConfig{"sk-test-key-123", "asr-res", "tts-res", "voice-x"};

  Watchdog watch;

 private:
  std::unique_ptr<speechtest::SpeechServer> server_;
  std::shared_ptr<WsFaultInjector> faults_;
  Config cfg_;
};

// Runs `session` with the n-th read failing for n = 0, 1, ... until a run no
// longer reaches the fault, then the same for writes.
template <class Session>
void walk(const char* name, Session session) {
  for (WsFault::Op op : {WsFault::Op::Read, WsFault::Op::Write}) {
    std::uint64_t n = 0;
    for (;; ++n) {
      ASSERT_LT(n, kMaxSteps) << "the fault is still hit";
      const WsFault fault{op, n};
      SCOPED_TRACE(faultName(fault));
      const std::size_t before = threadCount();
      const bool hit = session(fault);
      if (n == 0) {
        EXPECT_TRUE(hit) << "the injected fault is never reached";
      }
      EXPECT_TRUE(waitThreadCount(before)) << threadCount() << " threads, " << before << " before the session";
      if (::testing::Test::HasFatalFailure() || !hit) break;
    }
    std::printf("%s: %llu %s points walked\n", name, static_cast<unsigned long long>(n),
                op == WsFault::Op::Read ? "read" : "write");
  }
}

}  // namespace voice::testutil
