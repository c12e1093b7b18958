// Every database wait of mirasol has a bound: a server that accepts and never
// speaks, and a server stopped (SIGSTOP) in mid-sync, end the run within its
// bound with the usual degraded line and fatal message.
//
// The statement bound is generous by default (DB_STATEMENT_TIMEOUT, 600 s);
// the tests set it to 2 s. The connect bound is connect_timeout or
// PGCONNECT_TIMEOUT, 10 s when neither is set.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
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

using ::testing::EndsWith;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoDatabase = "❌ 连不上数据库（检查 POSTGRES_DSN / 容器是否起）\n";

// A TCP listener on the loopback address that never accepts: connections
// complete in the kernel's backlog and then hear nothing.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST(Bounds, ASilentServerEndsTheRunAtTheConnectBound) {
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  const std::string hostPort = "host=127.0.0.1 port=" + std::to_string(silent.port) + " dbname=x";
  struct Case {
    const char* name;
    std::string dsn;
    const char* pgConnectTimeout;  // nullptr: unset
    double bound;                  // seconds
  };
  const Case cases[] = {
      {"connect_timeout in the DSN", hostPort + " connect_timeout=2", nullptr, 2},
      {"PGCONNECT_TIMEOUT", hostPort, "3", 3},
      {"neither: the default", hostPort, nullptr, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = mirasolEnv(c.dsn);
    if (c.pgConnectTimeout) env["PGCONNECT_TIMEOUT"] = c.pgConnectTimeout;
    const auto t0 = Clock::now();
    Mirasol m(env);
    ASSERT_TRUE(m.started());
    const Outcome o = m.waitFor(std::chrono::seconds(40));
    const double took = secondsSince(t0);
    ASSERT_FALSE(o.timedOut) << "still running after 40 s";
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("[store] postgres 不可用，降级运行（不持久化）: timeout expired"));
    EXPECT_THAT(o.err, EndsWith(kNoDatabase));
    EXPECT_GE(took, c.bound - 0.5);
    EXPECT_LT(took, c.bound + 4);
  }
}

TEST(Bounds, AServerStoppedInMidSyncEndsTheRunAtTheStatementBound) {
  auto server = PrivateServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string dsn = (*server)->dsn();
  // A schema that needs one ALTER, and a session that holds its table, so
  // the synchronisation is surely in mid-statement when the server stops.
  ASSERT_EQ(Mirasol(mirasolEnv(dsn)).waitFor(std::chrono::seconds(60)).status, 0);
  ASSERT_TRUE(pgtest::runOn(dsn, "ALTER TABLE velmorax_user DROP COLUMN name").has_value());
  const auto bg = base::Context::background().withTimeout(std::chrono::seconds(10));
  auto holder = db::Conn::open(dsn, bg);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE((*holder)->exec(bg, "BEGIN").has_value());
  ASSERT_TRUE((*holder)->exec(bg, "LOCK TABLE velmorax_user IN ACCESS EXCLUSIVE MODE").has_value());

  Env env = mirasolEnv(dsn);
  env["DB_STATEMENT_TIMEOUT"] = "2";
  const auto t0 = Clock::now();
  Mirasol m(env);
  ASSERT_TRUE(m.started());
  const bool waiting = eventually(dsn,
                                  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                  " AND query LIKE 'ALTER TABLE \"velmorax_user\"%'",
                                  "1");
  // Resumed on every way out, so that the server can be stopped afterwards.
  struct Resume {
    PrivateServer& s;
    ~Resume() { (void)s.signalAll(SIGCONT); }
  } resume{**server};
  ASSERT_TRUE(waiting) << "the synchronisation never waited:\n" << m.errSoFar();
  ASSERT_TRUE((*server)->signalAll(SIGSTOP).has_value());

  // The statement bound, the cancel request's bound and the drain's grace.
  const double bound = 2 + std::chrono::duration<double>(db::kCancelRequestTimeout + db::kCancelGrace).count();
  const Outcome o = m.waitFor(std::chrono::seconds(60));
  const double took = secondsSince(t0);
  ASSERT_FALSE(o.timedOut) << "still running after 60 s:\n" << o.err;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[store] postgres 迁移失败，降级运行: statement exceeded DB_STATEMENT_TIMEOUT (2 s)"));
  EXPECT_THAT(o.err, EndsWith(kNoDatabase));
  EXPECT_GE(took, 2);
  EXPECT_LT(took, bound + 5);
  std::printf("stopped in mid-sync: mirasol ended after %.2f s (bound %.1f s)\n", took, bound);
}

}  // namespace
}  // namespace fault
