#include "internal/db/pool.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "tests/pg/pgtest.h"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

Context within(Clock::duration d) { return Context::background().withTimeout(d); }

class PoolTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    pgtest::DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = db::Pool::open(dsn(), within(10s));
    ASSERT_TRUE(p) << p.error().message();
    pool = *p;
  }
  db::PooledConn take(Clock::duration d = 10s) {
    auto c = pool->acquire(within(d));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : db::PooledConn();
  }
  // Waits (bounded) until `n` acquires are queued.
  void awaitWaiters(std::int64_t n) {
    auto until = Clock::now() + 10s;
    while (pool->stats().waitCount < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pool->stats().waitCount, n);
  }
  std::shared_ptr<db::Pool> pool;
};

TEST_F(PoolTest, OpenConnectsPingsAndKeepsTheConnectionIdle) {
  auto s = pool->stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.maxOpen, 0);
  auto r = pool->exec(within(5s), "SELECT $1::text", {"x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scalar(), "x");
  EXPECT_EQ(pool->stats().open, 1);  // reused, not a second connection

  auto bad = db::Pool::open("host=127.0.0.1 port=1 password=poolpw", within(5s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("poolpw"), std::string::npos);
}

TEST_F(PoolTest, OpenLimitBlocksUntilReleaseDeadlineOrCancel) {
  pool->setMaxOpenConns(1);
  auto held = take();
  const int pid = held->backendPID();

  auto timedOut = pool->acquire(within(200ms));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(base::errDeadlineExceeded()));

  auto cancelCtx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelCtx.cancel();
  });
  auto cancelled = pool->acquire(cancelCtx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(base::errCanceled()));

  int gotPid = 0;
  std::thread waiter([&] {
    auto c = pool->acquire(within(10s));
    if (c) gotPid = (*c)->backendPID();
  });
  awaitWaiters(3);
  held.release();
  waiter.join();
  EXPECT_EQ(gotPid, pid);  // handed over, not a new connection
  auto s = pool->stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.inUse, 0);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  pool->setMaxOpenConns(1);
  auto held = take();
  base::Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool->acquire(within(20s));
      ASSERT_TRUE(c);
      base::MutexLock lock(mu);
      order.push_back(i);
    });
    awaitWaiters(i + 1);
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(PoolTest, IdleLimitAndItsRelationToTheOpenLimit) {
  pool->setMaxIdleConns(5);
  {
    std::vector<db::PooledConn> held;
    for (int i = 0; i < 4; ++i) held.push_back(take());
    EXPECT_EQ(pool->stats().open, 4);
  }
  EXPECT_EQ(pool->stats().idle, 4);

  pool->setMaxOpenConns(2);  // lowers the idle limit too
  auto s = pool->stats();
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.open, 2);

  pool->setMaxIdleConns(10);  // never above the open limit
  pool->setMaxOpenConns(0);
  {
    std::vector<db::PooledConn> held;
    for (int i = 0; i < 4; ++i) held.push_back(take());
  }
  EXPECT_EQ(pool->stats().idle, 2);

  pool->setMaxIdleConns(0);
  s = pool->stats();
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.open, 0);
  auto r = pool->exec(within(5s), "SELECT 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(pool->stats().open, 0);  // given back and closed at once
}

TEST_F(PoolTest, OldConnectionsRetireWhenTakenOrGivenBack) {
  pool->setConnMaxLifetime(100ms);
  int first = 0;
  {
    auto c = take();
    first = c->backendPID();
  }
  std::this_thread::sleep_for(150ms);
  {
    auto c = take();  // the idle one is too old: a new connection
    EXPECT_NE(c->backendPID(), first);
    EXPECT_EQ(pool->stats().lifetimeClosed, 1);
    std::this_thread::sleep_for(150ms);
  }  // given back too old: closed
  auto s = pool->stats();
  EXPECT_EQ(s.lifetimeClosed, 2);
  EXPECT_EQ(s.open, 0);
}

TEST_F(PoolTest, DiscardedBrokenAndMidTransactionConnectionsAreNotReused) {
  struct Case {
    const char* name;
    std::function<void(db::PooledConn&)> spoil;
  };
  const Case cases[] = {
      {"discard", [](db::PooledConn& c) { c.discard(); }},
      {"server terminated it",
       [this](db::PooledConn& c) {
         run("SELECT pg_terminate_backend($1)", {std::to_string(c->backendPID())});
         EXPECT_FALSE(c->exec(within(5s), "SELECT 1"));
       }},
      {"left inside a transaction", [](db::PooledConn& c) { ASSERT_TRUE(c->exec(within(5s), "BEGIN")); }},
  };
  std::set<int> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = take();
      ASSERT_TRUE(conn);
      EXPECT_TRUE(seen.insert(conn->backendPID()).second) << "connection was reused";
      c.spoil(conn);
    }
    auto s = pool->stats();
    EXPECT_EQ(s.open, 0);
    EXPECT_EQ(s.idle, 0);
  }
  auto fresh = take();
  EXPECT_TRUE(seen.insert(fresh->backendPID()).second);
}

// A statement that hit its deadline drains and goes back to the pool healthy.
TEST_F(PoolTest, CancelledStatementReturnsAHealthyConnection) {
  auto r = pool->exec(within(200ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded()));
  auto s = pool->stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(pool->exec(within(5s), "SELECT 7")->scalar(), "7");
}

TEST_F(PoolTest, ManyThreadsShareABoundedPool) {
  constexpr int maxOpen = 4, threads = 16, rounds = 25;
  pool->setMaxOpenConns(maxOpen);
  pool->setMaxIdleConns(maxOpen);
  std::atomic<int> failures{0}, overLimit{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const std::string want = std::to_string(t * 1000 + i);
        auto r = pool->exec(within(30s), "SELECT $1::int", {want});
        if (!r || r->scalar() != want) ++failures;
        if (pool->stats().open > maxOpen) ++overLimit;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overLimit.load(), 0);
  auto s = pool->stats();
  EXPECT_LE(s.open, maxOpen);
  EXPECT_EQ(s.inUse, 0);
  auto backends = scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
  EXPECT_LE(std::stoi(backends.value_or("99")), maxOpen + 1);  // + this fixture's own connection
}

}  // namespace
