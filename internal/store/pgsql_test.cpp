// Opening, pool sizing and the settings upsert against the test server.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/pgsql.h"
#include "internal/store/setting.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using testutil::LogCapture;

class PgsqlTest : public pgtest::DatabaseTest {};

TEST(Degraded, UnreachableServerGivesDisabledHandle) {
  LogCapture log;
  // The socket directory does not exist, so connecting fails on its own; this test needs no server
  // and uses plain TEST instead of the database fixture.
  const Postgres pg = OpenPostgres("host=/nonexistent-socket-dir port=1 dbname=x");
  EXPECT_FALSE(pg.Enabled());
  EXPECT_EQ(pg.database(), nullptr);
  const auto lines = log.lines();
  // The degraded path returns before the migrations, so the connection failure is the one line
  // logged. What follows the prefix is the library's own message, which is why just the start is
  // compared.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[store] postgres 不可用，降级运行（不持久化）: ", 0), 0u) << lines[0];

  auto st = pg.SetSetting(base::Context::background(), "voice_config", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(errStoreDisabled()));
  EXPECT_EQ(st.error().message(), "postgres store disabled");
  // The sentinel compares by identity, not by text.
  EXPECT_FALSE(base::Error("postgres store disabled").is(errStoreDisabled()));
}

TEST_F(PgsqlTest, SetSettingUpsertKeepsIdentityAndTakesNewValue) {
  const Postgres pg = OpenPostgres(dsn());
  ASSERT_TRUE(pg.Enabled());
  const auto ctx = base::Context::background();
  ASSERT_TRUE(pg.SetSetting(ctx, "voice_config", "first").has_value());
  const auto first = run("SELECT id, created_at::text, updated_at::text FROM velmorax_setting").rows.at(0);
  EXPECT_EQ(first[0]->size(), 19u);
  // updated_at must end up strictly later than created_at for the check below; the pause keeps
  // both writes from landing on the same clock value.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(pg.SetSetting(ctx, "voice_config", "second").has_value());
  // A second key shows that the conflict is decided per key: it adds a row, giving the final count
  // of 2.
  ASSERT_TRUE(pg.SetSetting(ctx, "other", "x").has_value());

  const auto rows = run("SELECT id, created_at::text, value, updated_at > created_at, deleted_at IS NULL"
                        " FROM velmorax_setting WHERE key = 'voice_config'")
                        .rows;
  ASSERT_EQ(rows.size(), 1u);
  // Id and created_at survive because the conflict clause updates value, updated_at and deleted_at
  // and nothing else.
  EXPECT_EQ(rows[0][0], first[0]);
  EXPECT_EQ(rows[0][1], first[1]);
  EXPECT_EQ(rows[0][2], "second");
  EXPECT_EQ(rows[0][3], "t");
  EXPECT_EQ(rows[0][4], "t");
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_setting"), "2");
}

TEST_F(PgsqlTest, SetSettingRevivesSoftDeletedRow) {
  // The readers see only live rows: an upsert that left the row soft-deleted
  // would report success and store nothing visible.
  const Postgres pg = OpenPostgres(dsn());
  ASSERT_TRUE(pg.Enabled());
  const auto ctx = base::Context::background();
  ASSERT_TRUE(pg.SetSetting(ctx, "voice_config", "old").has_value());
  const auto id = scalar("SELECT id FROM velmorax_setting");
  // Deleting through plain SQL leaves the row in place, so the next write meets a conflict on its
  // key.
  run("UPDATE velmorax_setting SET deleted_at = now()");
  ASSERT_TRUE(pg.SetSetting(ctx, "voice_config", "new").has_value());
  EXPECT_EQ(scalar("SELECT id FROM velmorax_setting WHERE deleted_at IS NULL AND value = 'new'"), id);
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_setting"), "1");
}

TEST_F(PgsqlTest, PoolTakesTheLimits) {
  struct Case {
    PoolLimits limits;
    int wantOpen, wantIdle;
  };
  const Case cases[] = {
      {{.maxOpen = 3}, 3, 3},  // idle never above open
      {{}, 25, 5},
      {{.maxOpen = 4, .maxIdle = 2}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.maxOpen) + "/" + std::to_string(c.limits.maxIdle));
    // Each case has its own pool, so limits and idle connections do not carry over to the next
    // one.
    orm::DB database(db::Pool::create(dsn()));
    tunePool(&database, c.limits);
    const auto& pool = database.pool();
    EXPECT_EQ(pool->stats().maxOpen, c.wantOpen);
    // Take as many connections as allowed, give them back, count the idle.
    {
      // The connections go back when this block ends; the idle count is read after it for that
      // reason.
      std::vector<db::PooledConn> held;
      for (int i = 0; i < c.wantOpen; ++i) {
        auto conn = pool->acquire(base::Context::background().withTimeout(std::chrono::seconds(10)));
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        held.push_back(std::move(*conn));
      }
      // With wantOpen connections held, one more has to wait and run into the 50 ms bound, which
      // shows that the limit is enforced and not just recorded.
      auto extra = pool->acquire(base::Context::background().withTimeout(std::chrono::milliseconds(50)));
      EXPECT_FALSE(extra.has_value());
    }
    // With the default limits, 25 connections come back and 5 stay idle.
    EXPECT_EQ(pool->stats().idle, c.wantIdle);
    pool->close();
  }
}

}  // namespace
}  // namespace store
