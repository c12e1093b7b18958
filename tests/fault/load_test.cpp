// 32 mirasol processes at once, on an empty and on an up-to-date database:
// all succeed and the store holds one of everything.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fault/process.h"
#include "tests/fault/schema_check.h"
#include "tests/pg/pgtest.h"

namespace fault {
namespace {

constexpr int kProcesses = 32;

// Starts the batch, waits for all of it; returns its wall time in seconds.
double runBatch(const std::string& dsn) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Mirasol> batch;
  batch.reserve(kProcesses);
  for (int i = 0; i < kProcesses; ++i) batch.emplace_back(mirasolEnv(dsn));
  for (int i = 0; i < kProcesses; ++i) {
    const Outcome o = batch[i].waitFor(std::chrono::seconds(120));
    EXPECT_EQ(o.status, 0) << "process " << i << (o.timedOut ? " timed out" : "") << "\n" << o.err;
    EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr("失败"))) << "process " << i;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class LoadTest : public pgtest::DatabaseTest {
 protected:
  Catalog reference() {
    auto ref = pgtest::TempDatabase::create();
    EXPECT_TRUE(ref.has_value());
    if (!ref) return {};
    EXPECT_EQ(Mirasol(mirasolEnv((*ref)->dsn())).waitFor(std::chrono::seconds(60)).status, 0);
    return catalogOf((*ref)->dsn());
  }
  void report(const char* what, double seconds) {
    std::printf("%d mirasol processes at once on %s: %.2f s for the batch\n", kProcesses, what, seconds);
    RecordProperty("batch_seconds", std::to_string(seconds));
  }
};

TEST_F(LoadTest, ThirtyTwoAtOnceOnAnEmptyDatabase) {
  const Catalog ref = reference();
  report("an empty database", runBatch(dsn()));
  expectCompleteStore(dsn(), ref);
}

TEST_F(LoadTest, ThirtyTwoAtOnceOnAnUpToDateDatabase) {
  ASSERT_EQ(Mirasol(mirasolEnv(dsn())).waitFor(std::chrono::seconds(60)).status, 0);
  const Catalog before = catalogOf(dsn());
  report("an up-to-date database", runBatch(dsn()));
  expectCompleteStore(dsn(), before);
}

}  // namespace
}  // namespace fault
