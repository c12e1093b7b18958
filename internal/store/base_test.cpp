/*
 * Checks identifier generation, the insert hook and the options read from the environment. The
 * Snowflake tests inject a clock, so the sequence wraps and restarts at exact calls, while the
 * NewID tests run the process-wide generator on real time. Small helpers split an identifier by
 * the same bit widths that next() packs it with. The environment tests walk tables of cases and
 * set the variables before each read.
 */
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/store/base.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/pgsql.h"
#include "internal/store/store_testutil.h"

namespace store {
namespace {

// 10 node bits and 12 step bits make a shift of 22: 25169920, which is 6 << 22 plus 1 << 12,
// splits into millisecond 6, node 1, step 0.
constexpr int kShift = kSnowflakeNodeBits + kSnowflakeStepBits;
std::int64_t msOf(std::int64_t id) { return id >> kShift; }
std::int64_t nodeOf(std::int64_t id) { return (id >> kSnowflakeStepBits) & ((1 << kSnowflakeNodeBits) - 1); }
std::int64_t stepOf(std::int64_t id) { return id & ((1 << kSnowflakeStepBits) - 1); }

using testutil::ScopedEnv;

TEST(Snowflake, SequenceWrapsIntoTheNextMillisecond) {
  // The clock stands still on millisecond 5 until the generator has asked it
  // more than 4,096 times, then moves on to 6.
  int calls = 0;
  // Calls 1 to 4096 read 5 and give steps 0 to 4095. Call 4097 still reads 5, so the step wraps to
  // 0 and next() polls until call 4101 reads 6. That identifier is ids[4096], and call 4102 gives
  // step 1.
  Snowflake sf(1, [&calls] { return ++calls <= 4100 ? std::int64_t{5} : std::int64_t{6}; });
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4098; ++i) ids.push_back(sf.next());
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(msOf(ids[i]), 5) << i;
    ASSERT_EQ(stepOf(ids[i]), i) << i;
    ASSERT_EQ(nodeOf(ids[i]), 1) << i;
  }
  EXPECT_EQ(msOf(ids[4096]), 6);
  EXPECT_EQ(stepOf(ids[4096]), 0);
  EXPECT_EQ(stepOf(ids[4097]), 1);
  EXPECT_EQ(ids[4096], (std::int64_t{6} << kShift) | (1 << kSnowflakeStepBits));
}

TEST(Snowflake, NewMillisecondRestartsTheSequence) {
  std::int64_t now = 100;
  Snowflake sf(1, [&now] { return now; });
  sf.next();
  sf.next();
  // Steps 0 and 1 were used in millisecond 100; without the reset the next identifier would carry
  // step 2.
  now = 101;
  const auto id = sf.next();
  EXPECT_EQ(msOf(id), 101);
  EXPECT_EQ(stepOf(id), 0);
}

TEST(NewID, DecimalStrictlyIncreasingAndCurrent) {
  using namespace std::chrono;
  const auto wallMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t prev = 0;
  std::map<std::int64_t, int> perMs;
  for (int i = 0; i < 20000; ++i) {
    const std::string s = NewID();
    // An identifier reaches 19 digits once its millisecond part passes about 238.4 billion, some
    // seven and a half years after the generator epoch, and a positive 64-bit value has no more
    // than 19.
    ASSERT_EQ(s.size(), 19u) << s;
    ASSERT_NE(s[0], '0');
    const std::int64_t id = std::stoll(s);
    ASSERT_GT(id, prev);
    ASSERT_EQ(nodeOf(id), 1);
    prev = id;
    ++perMs[msOf(id)];
  }
  for (const auto& [ms, n] : perMs) ASSERT_LE(n, 4096) << ms;
  // The millisecond counts from the generator epoch (a few seconds of slack).
  EXPECT_NEAR(static_cast<double>(msOf(prev)), static_cast<double>(wallMs - kSnowflakeEpochMs), 10'000.0);
}

TEST(NewID, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The jthreads join when this block ends, so the vectors are complete before they are read.
    // Each worker appends only to its own element of the presized outer vector, which needs no
    // lock.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NewID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(BaseModel, BeforeCreateAssignsOnlyMissingIDs) {
  BaseModel fresh;
  fresh.BeforeCreate();
  EXPECT_EQ(fresh.ID.size(), 19u);
  BaseModel given;
  given.ID = "42";
  given.BeforeCreate();
  EXPECT_EQ(given.ID, "42");
}

TEST(AllowLegacyMigration, OnlyOneOrTrueInAnyCase) {
  struct Case {
    const char* value;
    bool want;
  };
  // nullptr stands for an unset variable. Surrounding spaces are not trimmed, and "01" is refused
  // although its number is 1.
  const Case cases[] = {
      {"1", true},      {"true", true}, {"TRUE", true},   {"TrUe", true}, {"True", true},
      {nullptr, false}, {"", false},    {"0", false},     {"yes", false}, {"on", false},
      {" 1", false},    {"1 ", false},  {"true ", false}, {"t", false},   {"01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedEnv env("ALLOW_LEGACY_SCHEMA_MIGRATION", c.value);
    EXPECT_EQ(allowLegacyMigration(), c.want);
  }
}

TEST(OpenOptions, FromTheEnvironment) {
  struct Case {
    const char* maxOpen;
    const char* maxIdle;
    const char* statementTimeout;
    const char* legacy;
    PoolLimits want;
    bool wantLegacy;
    // These two defaults let a row leave out the lock columns and expect the built-in timeout.
    const char* lockTimeout = nullptr;  // DB_LOCK_TIMEOUT
    std::chrono::milliseconds wantLock = kDDLLockTimeout;
  };
  // A negative, zero, empty or non-numeric value falls back to its default, as does one with a
  // leading space or a unit: "+8" counts as 8, but " 2" gives 5 idle connections. A lock timeout
  // of "5" means seconds.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {25, 5, 600}, false},
      {"3", nullptr, nullptr, nullptr, {3, 5, 600}, false},  // tunePool keeps idle at most open
      {"4", "2", "7", "1", {4, 2, 7}, true, "5", std::chrono::seconds(5)},
      {"-1", "x", "0", "TRUE", {25, 5, 600}, true, "0", kDDLLockTimeout},
      {"+8", " 2", "", " 1", {8, 5, 600}, false, "2s", kDDLLockTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.maxOpen ? c.maxOpen : "unset") + "/" + (c.maxIdle ? c.maxIdle : "unset") + "/" +
                 (c.statementTimeout ? c.statementTimeout : "unset") + "/" + (c.legacy ? c.legacy : "unset"));
    ScopedEnv open("DB_MAX_OPEN_CONNS", c.maxOpen);
    ScopedEnv idle("DB_MAX_IDLE_CONNS", c.maxIdle);
    ScopedEnv timeout("DB_STATEMENT_TIMEOUT", c.statementTimeout);
    ScopedEnv legacy("ALLOW_LEGACY_SCHEMA_MIGRATION", c.legacy);
    ScopedEnv lock("DB_LOCK_TIMEOUT", c.lockTimeout);
    const OpenOptions o = OpenOptions::fromEnv();
    EXPECT_EQ(o.pool.maxOpen, c.want.maxOpen);
    EXPECT_EQ(o.pool.maxIdle, c.want.maxIdle);
    EXPECT_EQ(o.pool.statementTimeoutSeconds, c.want.statementTimeoutSeconds);
    EXPECT_EQ(o.allowLegacy, c.wantLegacy);
    EXPECT_EQ(o.migrationLockBound, OpenOptions{}.migrationLockBound);
    EXPECT_EQ(o.ddlLock.lockTimeout, c.wantLock);
    EXPECT_EQ(o.ddlLock.budget, kDDLLockBudget);
  }
}

}  // namespace
}  // namespace store
