#include "internal/store/base.h"

#include <thread>

namespace store {
namespace {

// Milliseconds since the generator epoch on a monotonic clock: the wall clock
// is read once, at construction, and only the steady clock afterwards.
std::function<std::int64_t()> anchoredClock() {
  using namespace std::chrono;
  const auto wallMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto anchor = steady_clock::now();
  const std::int64_t base = wallMs - kSnowflakeEpochMs;
  return [base, anchor] { return base + duration_cast<milliseconds>(steady_clock::now() - anchor).count(); };
}

}  // namespace

Snowflake::Snowflake(std::int64_t node, std::function<std::int64_t()> nowMs)
    : node_(node), nowMs_(nowMs ? std::move(nowMs) : anchoredClock()) {}

std::int64_t Snowflake::next() {
  constexpr std::int64_t kStepMask = (std::int64_t{1} << kSnowflakeStepBits) - 1;
  base::MutexLock lock(mu_);
  std::int64_t now = nowMs_();
  if (now == lastMs_) {
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      while (now <= lastMs_) {
        std::this_thread::yield();
        now = nowMs_();
      }
    }
  } else {
    step_ = 0;
  }
  lastMs_ = now;
  return (now << (kSnowflakeNodeBits + kSnowflakeStepBits)) | (node_ << kSnowflakeStepBits) | step_;
}

namespace {
// The process-wide generator, node 1: made at the first identifier (so no
// order of static initialisation can reach it unmade) and kept for the life
// of the process (until the static destructors).
Snowflake& processGenerator() {
  static Snowflake generator(1);
  return generator;
}
}  // namespace

std::string NewID() { return std::to_string(processGenerator().next()); }

}  // namespace store
