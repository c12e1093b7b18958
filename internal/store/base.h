// The common row header and the store's time-ordered identifiers.
//
// Every row type but the applied-migration record begins with BaseModel: a
// decimal-text identifier assigned at insert, creation and update times, and
// the soft-delete mark (null while the row is live).
//
// Identifiers are 64-bit snowflakes, always positive:
//   bit 63       0
//   bits 22..62  milliseconds since 1288834974657 ms after the Unix epoch
//   bits 12..21  node number (1 in every process)
//   bits 0..11   sequence within the millisecond, 0..4095
// The millisecond is read from a monotonic clock anchored when the generator
// is made, so a step of the wall clock after start does not move it.
//
// Thread safety: NewID and Snowflake::next are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace store {

using Time = std::chrono::system_clock::time_point;  // the same as orm::Time

inline constexpr std::int64_t kSnowflakeEpochMs = 1288834974657;
inline constexpr int kSnowflakeNodeBits = 10;
inline constexpr int kSnowflakeStepBits = 12;

// One snowflake node. `nowMs` returns the milliseconds elapsed since the
// generator epoch; the default reads the anchored monotonic clock.
class Snowflake {
 public:
  explicit Snowflake(std::int64_t node, std::function<std::int64_t()> nowMs = {});

  std::int64_t next() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  const std::int64_t node_;
  const std::function<std::int64_t()> nowMs_;
  std::int64_t lastMs_ GUARDED_BY(mu_) = -1;
  std::int64_t step_ GUARDED_BY(mu_) = 0;
};

// The next identifier of the process-wide generator (node 1), in decimal text.
std::string NewID();

struct BaseModel {
  std::string ID;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;

  // Insert hook: a row without an identifier gets a fresh one.
  void BeforeCreate() {
    if (ID.empty()) ID = NewID();
  }
};

}  // namespace store
