// The opening's DDL against a database in use: each statement waits for its
// table lock only briefly and is retried within a budget, so that a long
// reader cannot turn one ALTER into a stalled table; an index over a table
// that holds rows is built without blocking its writes.
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "internal/db/conn.h"
#include "internal/store/migrate.h"
#include "internal/store/pgsql.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr auto kNoHang = std::chrono::seconds(90);
// Short bounds, so that a case takes a fraction of a second.
const DDLLockBounds kShort{std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
// The bound on a probe of the table while the opening's DDL waits: far above
// the lock bound, far below the blocker's life.
constexpr auto kProbeBound = std::chrono::seconds(20);

// The process log, and a hook called with each line as it is logged.
class Log {
 public:
  explicit Log(std::function<void(const std::string&)> onLine = {}) : onLine_(std::move(onLine)) {
    base::setLogSinkForTesting([this](std::string_view line) {
      std::function<void(const std::string&)> hook;
      {
        base::MutexLock lock(mu_);
        lines_.emplace_back(line);
        hook = onLine_;
      }
      if (hook) hook(std::string(line));
    });
  }
  ~Log() { base::setLogSinkForTesting({}); }
  std::vector<std::string> starting(std::string_view prefix) const {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> containing(std::string_view part) const {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> onLine_;
};

class DDLBoundTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  }
  void TearDown() override {
    // Nothing of the run is left: no lock, no statement still running.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
                     " WHERE d.datname = current_database() AND l.locktype = 'advisory'"),
              "0");
    EXPECT_EQ(scalar("SELECT coalesce(string_agg(query, ' | '), '') FROM pg_stat_activity"
                     " WHERE datname = current_database() AND pid <> pg_backend_pid()"
                     " AND backend_type = 'client backend' AND state = 'active'"),
              "");
    DatabaseTest::TearDown();
  }
  std::unique_ptr<db::Conn> connect() {
    auto c = db::Conn::open(dsn(), base::Context::background().withTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  static base::Status exec(db::Conn& c, std::string_view sql) {
    auto r = c.exec(base::Context::background().withTimeout(kProbeBound), sql);
    if (!r) return base::fail(r.error());
    return {};
  }
  // True once a statement of this database that starts with `prefix` waits
  // for a lock; false when `run` ends first.
  bool waitingOnLock(const std::string& prefix, const std::future<bool>& run) {
    while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      auto r = pgtest::runOn(dsn(),
                             "SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database()"
                             " AND wait_event_type = 'Lock' AND starts_with(query, $1)",
                             {prefix});
      if (r && r->scalar() == db::Value("t")) return true;
    }
    return false;
  }
};

// A reader holds velmorax_user in an open transaction while the opening has
// a column to add. The ALTER must give the table back after each short wait,
// so that the table's other queries go on; it completes once the reader ends
// within the budget and fails with a message naming the bound otherwise.
TEST_F(DDLBoundTest, AlterBehindALongReaderNeverStallsTheTable) {
  struct Case {
    const char* what;
    bool readerEndsAtFirstRetry;
  };
  const Case cases[] = {
      {"the reader ends within the budget", true},
      {"the reader outlasts the budget", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run("ALTER TABLE velmorax_user DROP COLUMN IF EXISTS name");
    auto reader = connect();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(exec(*reader, "BEGIN"));
    ASSERT_TRUE(exec(*reader, "SELECT count(*) FROM velmorax_user"));
    base::Mutex mu;
    bool readerDone = false;
    Log log([&](const std::string& line) {
      if (!c.readerEndsAtFirstRetry || line.find("等锁超过 DB_LOCK_TIMEOUT") == std::string::npos) return;
      base::MutexLock lock(mu);
      if (!readerDone) {
        EXPECT_TRUE(exec(*reader, "COMMIT"));
      }
      readerDone = true;
    });
    auto opening = std::async(std::launch::async, [&] { return OpenPostgres(dsn(), {.ddlLock = kShort}).Enabled(); });
    // A read that arrives while the ALTER queues for its lock waits at most
    // one lock bound, not the reader's life.
    if (waitingOnLock("ALTER TABLE \"velmorax_user\"", opening)) {
      auto probe = connect();
      ASSERT_TRUE(probe);
      EXPECT_TRUE(exec(*probe, "SELECT count(*) FROM velmorax_user"));
    }
    ASSERT_EQ(opening.wait_for(kNoHang), std::future_status::ready);
    const bool enabled = opening.get();
    const auto retries = log.containing("等锁超过 DB_LOCK_TIMEOUT");
    ASSERT_FALSE(retries.empty());
    EXPECT_THAT(retries[0],
                MatchesRegex(R"(\[store\] velmorax_user 等锁超过 DB_LOCK_TIMEOUT（100 ms），100 ms 后第 1 次重试)"));
    if (c.readerEndsAtFirstRetry) {
      EXPECT_TRUE(enabled);
      EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'velmorax_user'"
                       " AND column_name = 'name'"),
                "1");
      EXPECT_THAT(log.starting("[store] postgres 迁移失败"), IsEmpty());
    } else {
      EXPECT_FALSE(enabled);
      const auto failed = log.starting("[store] postgres 迁移失败，降级运行: ");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_THAT(failed[0], ContainsRegex("velmorax_user waited for its lock longer than DB_LOCK_TIMEOUT \\(100 ms\\) "
                                           "on each of [0-9]+ tries within 400 ms: ERROR: canceling statement due to "
                                           "lock timeout \\(SQLSTATE 55P03\\)$"));
      EXPECT_THAT(failed[0], HasSubstr("of " + std::to_string(retries.size() + 1) + " tries"));
      base::MutexLock lock(mu);
      EXPECT_TRUE(exec(*reader, "COMMIT"));
    }
  }
}

// Migration 1 over a ledger that holds rows, while a writer's transaction
// stays open: the concurrent build waits for that writer without blocking
// the ledger's other writes, gives up within the budget (the migration is
// retried at the next start, the store opens), and leaves no INVALID index
// that a later start would take for built.
TEST_F(DDLBoundTest, IndexOverALedgerInUseBlocksNoWriteAndIsBuiltAtTheNextStart) {
  run("DELETE FROM velmorax_schema_migration WHERE id = 1");
  run("DROP INDEX idx_ledger_grant_ref");
  run("INSERT INTO velmorax_credit_ledger (id, kind, ref) SELECT 'l' || g, 'grant', 'r' || g FROM "
      "generate_series(1, 1000) g");
  run("ANALYZE velmorax_credit_ledger");  // the catalogue now knows the rows
  auto writer = connect();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(exec(*writer, "BEGIN"));
  ASSERT_TRUE(exec(*writer, "INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ('w1', 'grant', 'w1')"));

  Log log;
  auto opening = std::async(std::launch::async, [&] { return OpenPostgres(dsn(), {.ddlLock = kShort}).Enabled(); });
  if (waitingOnLock("CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS idx_ledger_grant_ref", opening)) {
    auto other = connect();
    ASSERT_TRUE(other);
    EXPECT_TRUE(exec(*other, "INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ('w2', 'grant', 'w2')"));
  }
  ASSERT_EQ(opening.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(opening.get());
  const auto failed = log.starting("[store] 版本化迁移失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ContainsRegex("^\\[store\\] 版本化迁移失败: idx_ledger_grant_ref waited for its lock longer "
                                       "than DB_LOCK_TIMEOUT \\(100 ms\\) on each of [0-9]+ tries within 400 ms: .*"
                                       "\\(SQLSTATE 55P03\\)（下次启动重试）$"));
  EXPECT_FALSE(log.containing("idx_ledger_grant_ref 等锁超过").empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_schema_migration WHERE id = 1"), "0");
  ASSERT_TRUE(exec(*writer, "COMMIT"));

  // Whatever the failed build left (an INVALID index the writer kept from
  // being dropped) is dropped and the index built at the next start.
  ASSERT_TRUE(OpenPostgres(dsn(), {.ddlLock = kShort}).Enabled());
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_schema_migration WHERE id = 1"), "1");
  EXPECT_EQ(scalar("SELECT indisvalid::text FROM pg_index WHERE indexrelid = 'idx_ledger_grant_ref'::regclass"),
            "true");
  EXPECT_FALSE(pgtest::runOn(dsn(), "INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ('x', 'grant', 'r1')"));
}

}  // namespace
}  // namespace store
