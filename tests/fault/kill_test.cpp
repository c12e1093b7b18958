// mirasol killed with SIGKILL at random moments while it opens an empty
// database: whatever step the kill interrupts (start, connection, lock,
// tables, indexes, numbered migrations, the upsert), the next run completes
// and leaves the whole store.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "tests/fault/process.h"
#include "tests/fault/schema_check.h"
#include "tests/pg/pgtest.h"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kRunBound{60};

std::string count(const std::string& dsn, const std::string& sql) {
  auto r = pgtest::runOn(dsn, sql);
  return r ? r->scalar().value_or("NULL") : "error: " + r.error().message();
}

// The last step the killed run completed, read from what it left in the
// database (each statement of an opening commits on its own).
std::string phaseOf(const std::string& dsn, const Outcome& killed, const Catalog& reference) {
  if (killed.exited) return "finished before the kill";
  const std::string tables = count(dsn,
                                   "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"
                                   " AND tablename LIKE 'velmorax\\_%'");
  if (tables == "0") return "start, connection or lock";
  if (count(dsn, "SELECT to_regclass('velmorax_schema_migration') IS NOT NULL") != "t") return "tables and indexes";
  const std::string recorded = count(dsn, "SELECT count(*) FROM velmorax_schema_migration");
  if (recorded == "0") {
    // The three indexes of the numbered migrations 1, 2 and 4 come later.
    const std::string indexes = count(dsn,
                                      "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema()"
                                      " AND tablename LIKE 'velmorax\\_%'");
    return indexes == std::to_string(reference.indexes.size() - 3) ? "numbered migrations (0 of 4 recorded)"
                                                                   : "tables and indexes";
  }
  if (recorded != "4") return "numbered migrations (" + recorded + " of 4 recorded)";
  if (count(dsn, "SELECT count(*) FROM velmorax_setting") == "0") return "tenant hooks or upsert";
  return "after the upsert";
}

// The bookkeeping table is the last one the synchronisation creates: once
// it is there, only its indexes, the numbered migrations and the upsert are
// left. Polled on one connection of the test's own.
class Watcher {
 public:
  explicit Watcher(const std::string& dsn) {
    auto c = db::Conn::open(dsn, base::Context::background().withTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn_ = std::move(*c);
  }
  bool bookkeepingTableExists() {
    if (!conn_) return false;
    auto r = conn_->exec(base::Context::background().withTimeout(std::chrono::seconds(10)),
                         "SELECT to_regclass('velmorax_schema_migration') IS NOT NULL");
    return r && r->scalar() == db::Value("t");
  }

 private:
  std::unique_ptr<db::Conn> conn_;
};

// The marks of an opening of an empty database, in order: the bookkeeping
// table shows up, then each numbered migration's line, then the line of the
// finished opening. A run is past mark k once marks[k] says so.
const char* const kMarkNames[] = {"bookkeeping table", "migration 1", "migration 2",
                                  "migration 3",       "migration 4", "connected"};
constexpr int kMarkCount = 6;

int marksPassed(Watcher& watch, const std::string& err, int known) {
  static const char* const kMarkLines[] = {"[store] 迁移 #1(", "[store] 迁移 #2(", "[store] 迁移 #3(",
                                           "[store] 迁移 #4(", "[store] postgres connected & migrated"};
  if (known == 0 && !watch.bookkeepingTableExists()) return 0;
  int k = std::max(known, 1);
  while (k < kMarkCount && err.find(kMarkLines[k - 1]) != std::string::npos) ++k;
  return k;
}

// When an undisturbed run passed each mark, and its exit, from the spawn.
struct Timeline {
  std::vector<double> at;  // microseconds; markCount marks, then the exit
};

Timeline timeRun(const std::string& dsn) {
  Timeline t;
  Watcher watch(dsn);
  const auto t0 = Clock::now();
  const auto since = [&] { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); };
  Mirasol m(mirasolEnv(dsn));
  int passed = 0;
  while (m.running()) {
    for (int k = marksPassed(watch, m.errSoFar(), passed); passed < k; ++passed) t.at.push_back(since());
  }
  const Outcome o = m.waitFor(kRunBound);
  for (int k = marksPassed(watch, o.err, passed); passed < k; ++passed) t.at.push_back(since());
  t.at.push_back(since());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(t.at.size(), static_cast<size_t>(kMarkCount + 1)) << o.err;
  return t;
}

TEST(KilledOpening, EveryFollowingRunCompletesTheStore) {
  // Undisturbed openings: the catalogue of the first is the reference, the
  // medians of their timelines place the kills.
  Catalog reference;
  std::vector<Timeline> runs;
  for (int i = 0; i < 3; ++i) {
    auto ref = pgtest::TempDatabase::create();
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    runs.push_back(timeRun((*ref)->dsn()));
    ASSERT_EQ(runs.back().at.size(), static_cast<size_t>(kMarkCount + 1));
    if (i == 0) {
      reference = catalogOf((*ref)->dsn());
      ASSERT_THAT(gatewayTables((*ref)->dsn()), ::testing::ElementsAreArray(expectedTables()));
    }
  }
  std::vector<double> median;
  for (int k = 0; k <= kMarkCount; ++k) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.at[k]);
    std::sort(v.begin(), v.end());
    median.push_back(v[1]);
  }

  // Early kills land at random points from the spawn to the bookkeeping
  // table (process start, connection, lock, tables, indexes), the span split
  // evenly so they spread over it whatever the seed. The steps after it take
  // a few milliseconds together, less than one run varies from the next, so
  // late kills are timed from the mark a run has just passed: two at random
  // points before each next mark (the bookkeeping table's indexes, each
  // migration and its row, the tenant hooks, the upsert and result lines).
  constexpr int kEarly = 8, kPerMark = 2, kKills = kEarly + kPerMark * kMarkCount;
  constexpr unsigned kSeed = 20260721;
  std::mt19937 rng(kSeed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::map<std::string, int> phases;
  for (int i = 0; i < kKills; ++i) {
    const int mark = i < kEarly ? -1 : (i - kEarly) / kPerMark;  // -1: from the spawn
    const double span = mark < 0 ? median[0] : std::max(0.0, median[mark + 1] - median[mark]);
    const int slot = mark < 0 ? i : (i - kEarly) % kPerMark, slots = mark < 0 ? kEarly : kPerMark;
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(span * (slot + within(rng)) / slots));
    SCOPED_TRACE("kill " + std::to_string(i) + " " + std::to_string(delay.count()) + " us after " +
                 (mark < 0 ? std::string("the start") : kMarkNames[mark]));
    auto d = pgtest::TempDatabase::create();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    const std::string dsn = (*d)->dsn();

    Watcher watch(dsn);
    Mirasol victim(mirasolEnv(dsn));
    ASSERT_TRUE(victim.started());
    for (int passed = 0; passed <= mark && victim.running();) passed = marksPassed(watch, victim.errSoFar(), passed);
    std::this_thread::sleep_for(delay);
    victim.kill(SIGKILL);
    const Outcome killed = victim.waitFor(kRunBound);
    ASSERT_FALSE(killed.timedOut);
    const std::string phase = phaseOf(dsn, killed, reference);
    ++phases[phase];

    // The killed session's server process may still be finishing its
    // statement; the next run waits for its lock like any other starter.
    const Outcome next = Mirasol(mirasolEnv(dsn)).waitFor(kRunBound);
    ASSERT_EQ(next.status, 0) << "killed during " << phase << "\n" << next.err;
    EXPECT_THAT(proctest::withoutSlowStatementReports(next.out),
                ::testing::StartsWith("✅ 语音配置已入库（voice_config）\n"));
    expectCompleteStore(dsn, reference);
  }

  std::string marks, report;
  for (int k = 0; k < kMarkCount; ++k) marks += fmt::format("{} {:.1f} ms, ", kMarkNames[k], median[k] / 1000);
  for (const auto& [phase, n] : phases) report += (report.empty() ? "" : "; ") + phase + ": " + std::to_string(n);
  std::printf("undisturbed empty opening (median of 3): %sexit %.1f ms\n%d kills (seed %u): %s\n", marks.c_str(),
              median[kMarkCount] / 1000, kKills, kSeed, report.c_str());
  RecordProperty("kill_phases", report);
}

}  // namespace
}  // namespace fault
