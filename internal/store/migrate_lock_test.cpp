// The cross-process migration lock and concurrent openings.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "internal/store/catalog_testutil.h"
#include "internal/store/migrate.h"
#include "internal/store/migration_lock.h"
#include "internal/store/pgsql.h"
#include "internal/store/setting.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::LogCapture;

constexpr auto kNoHang = std::chrono::seconds(90);

class LockTest : public pgtest::DatabaseTest {
 protected:
  // A separate session that holds the migration lock.
  std::unique_ptr<db::Conn> holdLock() {
    auto c = db::Conn::open(dsn(), base::Context::background());
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    auto r =
        (*c)->exec(base::Context::background(), "SELECT pg_advisory_lock($1)", {std::to_string(kMigrationLockKey)});
    EXPECT_TRUE(r.has_value());
    return std::move(*c);
  }
  // Sessions of this database asking for the migration lock (while the
  // holder keeps it, a session whose last statement asked is waiting).
  std::string waiters() {
    return scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
               " AND query = 'SELECT pg_try_advisory_lock($1)'")
        .value_or("?");
  }
  // Sessions of this database that queue on the server for an advisory lock.
  std::string queued() {
    return scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
               " AND wait_event_type = 'Lock' AND wait_event = 'advisory'")
        .value_or("?");
  }
  std::string advisoryHolders() {
    return scalar(
               "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
               " WHERE d.datname = current_database() AND l.locktype = 'advisory' AND l.granted")
        .value_or("?");
  }
};

TEST_F(LockTest, OpeningWaitsForTheHolderAndThenRunsLocked) {
  auto holder = holdLock();
  ASSERT_TRUE(holder);
  LogCapture log;
  auto opening = std::async(std::launch::async, [this] { return OpenPostgres(dsn()).Enabled(); });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiters() != "1" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(waiters(), "1");
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'velmorax_%'"), "0");

  ASSERT_TRUE(
      holder->exec(base::Context::background(), "SELECT pg_advisory_unlock($1)", {std::to_string(kMigrationLockKey)})
          .has_value());
  ASSERT_EQ(opening.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(opening.get());
  EXPECT_THAT(log.starting("[store] 取迁移"), IsEmpty());
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAreArray(testutil::kMigrationLines));
  EXPECT_EQ(advisoryHolders(), "0");
}

TEST_F(LockTest, BoundPassesBodyRunsUnlockedAndNoLockLandsLater) {
  auto holder = holdLock();
  ASSERT_TRUE(holder);
  orm::DB database(db::Pool::create(dsn()));
  LogCapture log;
  const base::Error bodyErr("body result");
  bool ran = false, pinned = true;
  auto st = withMigrationLock(
      database,
      [&](orm::Session& s) -> base::Status {
        ran = true;
        pinned = s.pinned();
        return base::fail(bodyErr);
      },
      // The bound covers the connection too: long enough to connect under a
      // sanitizer on a loaded machine, so it passes in the lock wait.
      std::chrono::milliseconds(1500));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(pinned);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(bodyErr));
  EXPECT_THAT(log.lines(),
              ElementsAreArray({"[store] 取迁移 advisory lock 失败，跳过加锁继续: context deadline exceeded"}));
  // The wait ended on the server too, and after the holder lets go nobody
  // else (no pooled connection) ends up holding the lock.
  // Once the holder's server process is gone, its lock is free: any holder
  // seen then is somebody else.
  EXPECT_EQ(queued(), "0");
  const std::string holderPID = std::to_string(holder->backendPID());
  holder.reset();
  const auto until = std::chrono::steady_clock::now() + kNoHang;
  while (scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + holderPID) != "0" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(advisoryHolders(), "0");
  database.pool()->close();
}

TEST_F(LockTest, LockedBodyRunsOnTheLockConnectionAndUnlockFailureClosesIt) {
  orm::DB database(db::Pool::create(dsn()));
  LogCapture log;
  // The body gives the lock up itself, so the wrapper's unlock answers false:
  // that is logged as a lost lock, and the connection, whose lock state is
  // not what it expects, is closed.
  auto st = withMigrationLock(database, [&](orm::Session& s) -> base::Status {
    EXPECT_TRUE(s.pinned());
    EXPECT_EQ(advisoryHolders(), "1");
    auto r = s.exec(base::Context::background(), "SELECT pg_advisory_unlock($1)", {std::to_string(kMigrationLockKey)});
    EXPECT_TRUE(r.has_value());
    return {};
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_THAT(log.lines(),
              ElementsAreArray({"[store] 迁移锁已丢失：pg_advisory_unlock 返回 false（本会话并未持有锁 20260721）"}));
  EXPECT_EQ(database.pool()->stats().open, 0);

  // A clean run gives the connection back.
  st = withMigrationLock(database, [](orm::Session&) -> base::Status { return {}; });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(database.pool()->stats().idle, 1);
  EXPECT_EQ(advisoryHolders(), "0");
  database.pool()->close();
}

TEST_F(LockTest, SingleConnectionPoolDoesNotHang) {
  LogCapture log;
  auto opening = std::async(std::launch::async, [this] {
    const Postgres pg = OpenPostgres(dsn(), {.pool = {.maxOpen = 1}});
    return pg.Enabled() && pg.SetSetting(base::Context::background(), "k", "v").has_value();
  });
  ASSERT_EQ(opening.wait_for(kNoHang), std::future_status::ready);
  EXPECT_TRUE(opening.get());
  EXPECT_THAT(log.starting("[store] 取迁移"), IsEmpty());
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAreArray(testutil::kMigrationLines));
}

TEST_F(LockTest, ConcurrentOpeningsShareOneSchema) {
  constexpr int kOpenings = 6;
  LogCapture log;
  std::vector<std::future<bool>> openings;
  for (int i = 0; i < kOpenings; ++i) {
    openings.push_back(std::async(std::launch::async, [this] { return OpenPostgres(dsn()).Enabled(); }));
  }
  for (auto& f : openings) {
    ASSERT_EQ(f.wait_for(kNoHang), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAreArray(testutil::kMigrationLines));
  EXPECT_THAT(log.starting("[store] 版本化迁移失败"), IsEmpty());
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_schema_migration"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "27");
}

TEST_F(LockTest, UnlockedSynchronisationsDoNotFailEachOther) {
  // Runners that could not get the lock create the same tables and indexes
  // at the same moment; the losers of each CREATE must count it as done.
  constexpr int kOpenings = 6;
  std::vector<std::future<base::Status>> runs;
  for (int i = 0; i < kOpenings; ++i) {
    runs.push_back(std::async(std::launch::async, [this] {
      orm::DB database(db::Pool::create(dsn()));
      auto st = orm::autoMigrate(database, base::Context::background(), migratedModels());
      database.pool()->close();
      return st;
    }));
  }
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(kNoHang), std::future_status::ready);
    auto st = f.get();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "27");
}

}  // namespace
}  // namespace store
