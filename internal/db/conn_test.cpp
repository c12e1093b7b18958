#include "internal/db/conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/pg/pgtest.h"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

Context within(Clock::duration d) { return Context::background().withTimeout(d); }

class ConnTest : public pgtest::DatabaseTest {
 protected:
  std::unique_ptr<db::Conn> connect() {
    auto c = db::Conn::open(dsn(), within(10s));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(ConnTest, BoundParametersCarryAnyTextAndNull) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(within(5s), "CREATE TABLE t (id int PRIMARY KEY, v text)"));

  const db::Value values[] = {
      "it's", "'); DROP TABLE t; --", "back\\slash \"dq\" $1 ?", "行\n\ttab", "", std::nullopt,
  };
  int id = 0;
  for (const auto& v : values) {
    auto r = conn->exec(within(5s), "INSERT INTO t (id, v) VALUES ($1, $2)", {std::to_string(++id), v});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rowsAffected, 1);
  }

  auto rows = conn->query(within(5s), "SELECT id, v AS value FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "value"}));
  EXPECT_EQ(rows->columnIndex("value"), 1);
  ASSERT_EQ(rows->rows.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows->rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows->rows[i][1], values[i]);
  }

  auto upd = conn->exec(within(5s), "UPDATE t SET v = v || $1 WHERE v IS NOT NULL", {"!"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rowsAffected, 5);
  EXPECT_TRUE(upd->rows.empty());
}

TEST_F(ConnTest, ServerErrorsCarryTheirSQLSTATEAndLeaveTheConnectionUsable) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(within(5s), "CREATE TABLE x (k text CONSTRAINT x_k UNIQUE)"));
  ASSERT_TRUE(conn->exec(within(5s), "INSERT INTO x VALUES ($1)", {"a"}));

  struct Case {
    const char* sql;
    db::Params params;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"INSERT INTO x VALUES ($1)",
       {"a"},
       "ERROR: duplicate key value violates unique constraint \"x_k\" (SQLSTATE 23505)",
       "23505"},
      {"SELEC 1", {}, "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)", "42601"},
      {"SELECT $1::int", {"nope"}, "ERROR: invalid input syntax for type integer: \"nope\" (SQLSTATE 22P02)", "22P02"},
      {"SELECT * FROM missing", {}, "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)", "42P01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = conn->exec(within(5s), c.sql, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_FALSE(conn->broken());
    EXPECT_EQ(conn->query(within(5s), "SELECT count(*) FROM x")->scalar(), "1");
  }
}

// The statement must stop on the server, not only in the client, and the
// connection must come back usable once the cancellation has drained.
TEST_F(ConnTest, DeadlineCancelsTheStatementOnTheServer) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const int pid = conn->backendPID();

  auto start = Clock::now();
  auto r = conn->exec(within(200ms), "SELECT pg_sleep(30)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded())) << r.error().message();
  EXPECT_LT(took, 10s);  // "does not hang"; pg_sleep alone would take 30 s

  auto active = pgtest::runOn(dsn(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
                              {std::to_string(pid)});
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->scalar(), "0");

  EXPECT_FALSE(conn->broken());
  EXPECT_TRUE(conn->reusable());
  auto again = conn->query(within(5s), "SELECT $1::int + 1", {"41"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->scalar(), "42");
}

TEST_F(ConnTest, CancellingTheContextFromAnotherThreadStopsTheStatement) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto r = conn->exec(ctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errCanceled())) << r.error().message();
  EXPECT_EQ(conn->query(within(5s), "SELECT 1")->scalar(), "1");

  // An already finished context sends nothing.
  auto done = conn->exec(ctx, "CREATE TABLE never (a int)");
  ASSERT_FALSE(done);
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relname = 'never'"), "0");
}

TEST_F(ConnTest, LostServerMarksTheConnectionBroken) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  run("SELECT pg_terminate_backend($1)", {std::to_string(conn->backendPID())});

  auto r = conn->exec(within(5s), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(conn->broken());
  EXPECT_FALSE(conn->reusable());
  auto after = conn->exec(within(5s), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "db: connection is broken");
}

TEST_F(ConnTest, OpenTakesURLAndKeywordFormsWithEnvironmentDefaults) {
  const std::string forms[] = {dsn(), "postgresql:///" + dbName(), " dbname = '" + dbName() + "' "};
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    auto c = db::Conn::open(f, within(10s));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->query(within(5s), "SELECT current_database()")->scalar(), dbName());
  }
}

// A TCP listener that never answers: connect() succeeds, the startup reply
// never comes, so only the context can end the wait.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(ConnOpen, FailuresAreReportedWithoutThePassword) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string dsn;
    std::string contains;
    Clock::duration bound = 300ms;
  };
  const Case cases[] = {
      {"connection refused", "host=127.0.0.1 port=1 password=refusedpw connect_timeout=5", "Connection refused"},
      {"unknown keyword", "nosuchoption=1 password=kwpw", "invalid connection option \"nosuchoption\""},
      {"bad port", "postgresql://u:urlpw@localhost:99999/db", "invalid port number"},
      {"server never answers",
       "host=127.0.0.1 port=" + std::to_string(silent.port) + " password=silentpw connect_timeout=20",
       "context deadline exceeded"},
      {"connect_timeout ends the wait without a context deadline",
       "host=127.0.0.1 port=" + std::to_string(silent.port) + " password=silentpw connect_timeout=1", "timeout expired",
       30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto r = db::Conn::open(c.dsn, within(c.bound));
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("pw"), std::string::npos) << r.error().message();
  }
}

}  // namespace
