// The server restarted under a mirasol that waits for the migration lock: it
// proceeds or degrades with its log line, and never hangs. The restart ends
// every session, so the test runs its own server.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "tests/fault/private_server.h"
#include "tests/fault/process.h"
#include "tests/pg/pgtest.h"

namespace fault {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kLockFailedLine = "[store] 取迁移 advisory lock 失败，跳过加锁继续: ";

TEST(ServerRestart, WhileWaitingForTheLockMirasolProceedsOrDegradesAndNeverHangs) {
  auto server = PrivateServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string dsn = (*server)->dsn();

  const auto bg = base::Context::background().withTimeout(std::chrono::seconds(10));
  auto holder = db::Conn::open(dsn, bg);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE((*holder)->exec(bg, "SELECT pg_advisory_lock(20260721)").has_value());

  Mirasol m(mirasolEnv(dsn));
  ASSERT_TRUE(m.started());
  ASSERT_TRUE(
      eventually(dsn, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_try_advisory_lock($1)'", "1"))
      << "mirasol never waited for the lock:\n"
      << m.errSoFar();

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*server)->restart().has_value());
  const Outcome o = m.waitFor(std::chrono::seconds(90));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(o.timedOut) << "mirasol still running 90 s after the restart:\n" << o.err;
  ASSERT_TRUE(o.exited) << "ended by signal " << o.signal << "\n" << o.err;

  // The wait itself ended with the session; the run goes on without the lock.
  EXPECT_THAT(o.err, HasSubstr(kLockFailedLine));
  if (o.status == 0) {
    EXPECT_THAT(proctest::withoutSlowStatementReports(o.out), StartsWith("✅ 语音配置已入库（voice_config）\n"));
    auto r = pgtest::runOn(dsn, "SELECT count(*) FROM velmorax_setting WHERE key = 'voice_config'");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->scalar(), db::Value("1"));
  } else {
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, ContainsRegex("\\[store\\] postgres [^\n]*降级运行[^\n]*: "));
    EXPECT_THAT(o.err, EndsWith("\n❌ 连不上数据库（检查 POSTGRES_DSN / 容器是否起）\n"));
  }
  std::printf("after the restart mirasol %s in %.2f s\n", o.status == 0 ? "proceeded" : "degraded", seconds);
  RecordProperty("outcome", o.status == 0 ? "proceeded" : "degraded");
}

}  // namespace
}  // namespace fault
