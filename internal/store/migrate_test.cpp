// The numbered migrations and their bookkeeping across openings.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "internal/store/catalog_testutil.h"
#include "internal/store/migrate.h"
#include "internal/store/pgsql.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::kMigrationLines;
using testutil::LogCapture;

// Exercises the numbered migrations against a real PostgreSQL database, through OpenPostgres for a
// whole start-up and through runVersionedMigrations for hand-made step lists. A row in
// velmorax_schema_migration marks a step as applied, so deleting the row makes the next opening
// run that step again. SetUp has already migrated the database once; the tests then disturb that
// state, run the migrations again, and compare log lines, bookkeeping rows and the catalog.
class MigrateTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  }
  std::vector<std::string> booked() {
    return testutil::lines(dsn(), "SELECT id FROM velmorax_schema_migration ORDER BY id");
  }
};

TEST_F(MigrateTest, FailedMigrationIsLoggedRetriedAndStopsTheLaterOnes) {
  run("DELETE FROM velmorax_schema_migration");
  run("DROP INDEX idx_ledger_grant_ref");
  run("DROP INDEX idx_ledger_refund_ref");
  // Two grants sharing ref 'r1' can only be inserted while the grant index is gone, and they make
  // its rebuild fail.
  run("INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ('a', 'grant', 'r1'), ('b', 'grant', 'r1')");

  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  EXPECT_THAT(log.starting("[store] 迁移 #"), IsEmpty());
  const auto failed = log.starting("[store] 版本化迁移失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::EndsWith("（下次启动重试）"));
  // 23505 is PostgreSQL's code for a unique violation, so the duplicate grants caused the failure
  // and not something unrelated.
  EXPECT_THAT(failed[0], ::testing::HasSubstr("23505"));
  // A failed migration does not disable the store: the opening still ends with its success line.
  EXPECT_EQ(log.lines().back(), "[store] postgres connected & migrated (雪花 id + 软删 规约)");
  EXPECT_THAT(booked(), IsEmpty());
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_ledger_refund_ref'"), "0");
  // The failed concurrent build left no INVALID index that would refuse writes.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relname = 'idx_ledger_grant_ref'"), "0");

  // With 'b' gone a single grant holds 'r1', so the retried build can succeed.
  run("DELETE FROM velmorax_credit_ledger WHERE id = 'b'");
  log.clear();
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAreArray(kMigrationLines));
  EXPECT_THAT(booked(), ElementsAre("1", "2", "3", "4"));
}

TEST_F(MigrateTest, OnlyMissingBookkeepingRowsAreApplied) {
  // The timestamp is kept as text to show later that step 2 was neither run again nor booked
  // again.
  const auto row2 = scalar("SELECT applied_at::text FROM velmorax_schema_migration WHERE id = 2");
  run("DELETE FROM velmorax_schema_migration WHERE id <> 2");
  run("DROP INDEX idx_user_wechat_openid");

  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  // The array counts from zero, so indexes 0, 2 and 3 are the lines of steps 1, 3 and 4.
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAre(kMigrationLines[0], kMigrationLines[2], kMigrationLines[3]));
  EXPECT_THAT(booked(), ElementsAre("1", "2", "3", "4"));
  EXPECT_EQ(scalar("SELECT applied_at::text FROM velmorax_schema_migration WHERE id = 2"), row2);
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_user_wechat_openid'"), "1");
}

TEST_F(MigrateTest, BalanceBackfillSumsTheLedgerOfNullBalancesOnly) {
  run("INSERT INTO velmorax_tenant (id, slug, credit_balance_micro) VALUES"
      " ('t1', 's1', NULL), ('t2', 's2', NULL), ('t3', 's3', 7)");
  // Soft-deleted entries count too; other tenants' entries do not.
  run("INSERT INTO velmorax_credit_ledger (id, tenant_id, kind, credits_micro, deleted_at) VALUES"
      " ('l1', 't1', 'grant', 5000000, NULL), ('l2', 't1', 'adjust', -2000000, now()),"
      " ('l3', 't3', 'grant', 100, NULL)");
  // Only step 3 becomes pending, so the reopening runs the backfill over the rows inserted above.
  run("DELETE FROM velmorax_schema_migration WHERE id = 3");

  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  // t1 gets 5000000 - 2000000 = 3000000. t2 has no entries and gets 0 rather than staying NULL. t3
  // keeps its 7 although its ledger holds 100.
  EXPECT_THAT(testutil::lines(dsn(), "SELECT id, credit_balance_micro FROM velmorax_tenant ORDER BY id"),
              ElementsAre("t1 3000000", "t2 0", "t3 7"));
  EXPECT_THAT(booked(), ElementsAre("1", "2", "3", "4"));
}

TEST_F(MigrateTest, PartialIndexesConstrainOnlyTheirKinds) {
  struct Case {
    const char* values;  // rows inserted together into the ledger
    bool accepted;
  };
  // A repeated ref is refused within 'grant' and within 'adjust'. Empty and NULL refs may repeat,
  // the same ref may appear under two different kinds, and 'spend' is not constrained.
  const Case cases[] = {
      {"('a','grant','r'),('b','grant','r')", false}, {"('a','adjust','r'),('b','adjust','r')", false},
      {"('a','grant',''),('b','grant','')", true},    {"('a','grant',NULL),('b','grant',NULL)", true},
      {"('a','grant','r'),('b','adjust','r')", true}, {"('a','spend','r'),('b','spend','r')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // The cases reuse the same ids and refs, so rows left by an accepted case could make the next
    // one fail for the wrong reason.
    run("DELETE FROM velmorax_credit_ledger");
    auto r = tryRun(std::string("INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ") + c.values);
    EXPECT_EQ(r.has_value(), c.accepted);
  }
}

TEST_F(MigrateTest, RunVersionedMigrationsCreatesItsTableAndRecordsSteps) {
  // Without the table, the call below has to create it before it can book anything.
  run("DROP TABLE velmorax_schema_migration");
  orm::DB database(db::Pool::create(dsn()));
  int calls = 0;
  const std::vector<migrationStep> steps = {
      {7, "seven",
       [&calls](orm::Session&) -> base::Status {
         ++calls;
         return {};
       }},
      {8, "eight", [](orm::Session&) -> base::Status { return base::fail("boom"); }},
      {9, "nine",
       [&calls](orm::Session&) -> base::Status {
         ++calls;
         return {};
       }},
  };
  LogCapture log;
  auto st = runVersionedMigrations(database, steps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  // Step 7 counted once; step 8 failed, so step 9 never ran.
  EXPECT_EQ(calls, 1);
  // The failure of step 8 is only returned, not logged here.
  EXPECT_THAT(log.lines(), ElementsAre("[store] 迁移 #7(seven) 已应用"));
  EXPECT_THAT(testutil::lines(dsn(), "SELECT id, name, applied_at IS NOT NULL FROM velmorax_schema_migration"),
              ElementsAre("7 seven t"));
  database.pool()->close();
}

// A read of the bookkeeping that fails is an error of the numbered
// migrations, not "none applied": no step runs again, nothing is booked, and
// the runner logs the read's own error.
TEST_F(MigrateTest, FailedBookkeepingReadFailsTheNumberedMigrations) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    bool lockTable;       // another session holds the bookkeeping table
    // Applies only to the pool under test, not to the session that holds the lock.
    std::string options;  // appended to the connection string
    const char* code;
  };
  // 55P03 is PostgreSQL's code for a lock that was not available, 22012 for division by zero. The
  // view can be created because its query is not run then; reading id computes (random() * 0)::int
  // = 0 and fails on 1 / 0.
  const Case cases[] = {
      {"the bookkeeping table locked, with a lock timeout", {}, true, " options='-c lock_timeout=300'", "55P03"},
      {"a bookkeeping relation whose read fails",
       {"DROP TABLE velmorax_schema_migration",
        "CREATE VIEW velmorax_schema_migration AS SELECT 1 / (random() * 0)::int AS id, ''::varchar(128) AS name,"
        " now() AS applied_at"},
       false,
       "",
       "22012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, because the setup statements ruin the bookkeeping for
    // whatever runs next.
    auto temp = pgtest::TempDatabase::create();
    ASSERT_TRUE(temp.has_value());
    const std::string d = (*temp)->dsn();
    ASSERT_TRUE(OpenPostgres(d).Enabled());
    for (const auto& sql : c.setup) ASSERT_TRUE(pgtest::runOn(d, sql).has_value()) << sql;
    // Declared outside the block so that the locking session outlives it and still holds the table
    // during the run.
    std::unique_ptr<db::Conn> holder;
    if (c.lockTable) {
      auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
      auto h = db::Conn::open(d, ctx);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      holder = std::move(*h);
      // A table lock lasts until its transaction ends, so the transaction is left open. ACCESS
      // EXCLUSIVE is the mode that blocks even a plain SELECT.
      ASSERT_TRUE(holder->exec(ctx, "BEGIN").has_value());
      ASSERT_TRUE(holder->exec(ctx, "LOCK TABLE velmorax_schema_migration IN ACCESS EXCLUSIVE MODE").has_value());
    }
    int calls = 0;
    const std::vector<migrationStep> steps = {{1, "again", [&calls](orm::Session&) -> base::Status {
                                                 ++calls;
                                                 return {};
                                               }}};
    orm::DB database(db::Pool::create(d + c.options));
    LogCapture log;
    auto st = runVersionedMigrations(database, steps);
    database.pool()->close();
    // Ending the session rolls its transaction back and frees the table.
    holder.reset();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().findCode(), c.code) << st.error().message();
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(log.lines(), IsEmpty());

    // Through the runner: its one line carries the read's error.
    if (c.lockTable) continue;
    log.clear();
    // The view is still in place, so the read fails again, yet the store opens enabled. The lock
    // case has nothing to show here: its holder is gone and d carries no lock timeout.
    ASSERT_TRUE(OpenPostgres(d).Enabled());
    EXPECT_THAT(log.starting("[store] 迁移 #"), IsEmpty());
    EXPECT_THAT(log.starting("[store] 版本化迁移失败: "),
                ElementsAre(::testing::AllOf(::testing::HasSubstr(c.code), ::testing::EndsWith("（下次启动重试）"))));
  }
}

}  // namespace
}  // namespace store
