#include "internal/db/conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "internal/db/cancel.h"
#include "internal/db/pool.h"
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
  // True once the server process `pid` has gone (30 s at most).
  bool eventuallyGone(int pid) {
    for (int i = 0; i < 600; ++i) {
      if (scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {std::to_string(pid)}) == "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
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

  auto rows = conn->exec(within(5s), "SELECT id, v AS value FROM t ORDER BY id");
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
    EXPECT_EQ(conn->exec(within(5s), "SELECT count(*) FROM x")->scalar(), "1");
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
  auto again = conn->exec(within(5s), "SELECT $1::int + 1", {"41"});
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
  EXPECT_EQ(conn->exec(within(5s), "SELECT 1")->scalar(), "1");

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
    EXPECT_EQ((*c)->exec(within(5s), "SELECT current_database()")->scalar(), dbName());
  }
}

// Nothing of a statement is left on the server once its call returned.
void expectNothingLeft(const std::string& dsn, int pid) {
  auto left = pgtest::runOn(dsn,
                            "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state <> 'idle'"
                            " UNION ALL SELECT count(*) FROM pg_locks WHERE pid = $1 AND locktype = 'advisory'",
                            {std::to_string(pid)});
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_EQ(left->rows.size(), 2U);
  EXPECT_EQ(left->rows[0][0], "0") << "the statement still runs on the server";
  EXPECT_EQ(left->rows[1][0], "0") << "an advisory lock is left";
}

// The cancel goes out through libpq's public API, whichever libpq runs the
// test (the pgversions stage runs it with libpq 18 as well): a statement
// queued behind a lock and reported as failed must not land once the lock
// goes. The server's own bound is checked too, with a client bound that
// cannot fire first.
TEST_F(ConnTest, AStatementReportedAsFailedNeverLandsLater) {
  EXPECT_EQ(db::cancelPath(), PQlibVersion() >= 170000 ? db::CancelPath::Async : db::CancelPath::Blocking);
  run("CREATE TABLE setting (k text PRIMARY KEY, v text)");
  run("INSERT INTO setting VALUES ('voice', 'old')");
  struct Case {
    const char* name;
    std::chrono::milliseconds callerBound;     // the caller's context
    std::chrono::milliseconds statementBound;  // the connection's bound; 0: none
    bool serverSide;                           // opened with the bound in the startup options
    std::string error;
  };
  const Case cases[] = {
      {"the caller's deadline", 300ms, 0ms, false, "context deadline exceeded"},
      {"the connection's bound", 30s, 300ms, false, "statement exceeded DB_STATEMENT_TIMEOUT (300 ms)"},
      {"the server's bound, sent at startup", 30s, 400ms, true, "statement exceeded DB_STATEMENT_TIMEOUT (400 ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::ConnOptions options;
    if (c.serverSide) options.statementTimeout = c.statementBound;
    auto opened = db::Conn::open(dsn(), within(10s), options);
    ASSERT_TRUE(opened) << opened.error().message();
    auto conn = std::move(*opened);
    if (!c.serverSide) conn->setStatementTimeout(c.statementBound);
    auto holder = db::Conn::open(dsn(), within(10s));
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE((*holder)->exec(within(5s), "BEGIN"));
    ASSERT_TRUE((*holder)->exec(within(5s), "LOCK TABLE setting IN ACCESS EXCLUSIVE MODE"));

    auto r = conn->exec(within(c.callerBound), "UPDATE setting SET v = 'new' WHERE k = 'voice'");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    expectNothingLeft(dsn(), conn->backendPID());
    ASSERT_TRUE((*holder)->exec(within(5s), "COMMIT"));
    EXPECT_EQ(scalar("SELECT v FROM setting"), "old");
    EXPECT_FALSE(conn->broken());
    EXPECT_EQ(conn->exec(within(5s), "SELECT 1")->scalar(), "1");
  }
}

// The settings each connection asks for, at startup or once a bound is set.
TEST_F(ConnTest, ServerSettingsFollowTheConnectionsBounds) {
  db::ConnOptions options;
  options.statementTimeout = 2s;
  auto opened = db::Conn::open(dsn(), within(10s), options);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& conn = *opened;
  const auto show = [&](const char* name) {
    auto r = conn->exec(within(5s), std::string("SHOW ") + name);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->scalar().value_or("") : "";
  };
  EXPECT_EQ(show("client_min_messages"), "warning");
  EXPECT_EQ(show("statement_timeout"), "1800ms");
  conn->setStatementTimeout(600s);
  EXPECT_EQ(show("statement_timeout"), "599s");
  conn->setStatementTimeout(0ms);
  EXPECT_EQ(show("statement_timeout"), "0");
  ASSERT_TRUE(conn->setLockTimeout(within(5s), 1500ms));
  EXPECT_EQ(show("lock_timeout"), "1500ms");

  // A pool's first connection has its bound from the start.
  auto pool = db::Pool::open(dsn(), within(10s), 5s);
  ASSERT_TRUE(pool) << pool.error().message();
  auto first = (*pool)->exec(within(5s), "SHOW statement_timeout");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->scalar(), "4500ms");
}

// What the server sends is bounded: rows past the limit end the statement
// and the connection, an error text of any size is cut with a mark.
TEST_F(ConnTest, OversizedAnswersAreCutOrRefused) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const int pid = conn->backendPID();
  const std::string big = std::to_string(db::kMaxResultBytes / 8);
  auto rows = conn->exec(within(20s), "SELECT repeat('x', " + big + ") FROM generate_series(1, 9)");
  ASSERT_FALSE(rows);
  // Over TCP the count of bytes received may stop it first.
  const std::string rowLimit = "db: the statement's rows exceed " + std::to_string(db::kMaxResultBytes) + " bytes";
  const std::string wireLimit =
      "db: the server sent more than " + std::to_string(db::kMaxWireBytes) + " bytes for one statement";
  EXPECT_TRUE(rows.error().message() == rowLimit || rows.error().message() == wireLimit) << rows.error().message();
  EXPECT_TRUE(conn->broken());
  conn.reset();
  EXPECT_TRUE(eventuallyGone(pid));

  conn = connect();
  ASSERT_TRUE(conn);
  auto fits = conn->exec(within(20s), "SELECT repeat('x', " + big + ") FROM generate_series(1, 7)");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->rows.size(), 7U);

  auto err = conn->exec(within(20s), "DO $$ BEGIN RAISE EXCEPTION '%', repeat('e', 10000000); END $$");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code(), "P0001");
  EXPECT_LT(err.error().message().size(), db::kMaxErrorTextBytes + 100);
  EXPECT_NE(err.error().message().find("…[截断，共 10000000 字节] (SQLSTATE P0001)"), std::string::npos)
      << err.error().message().substr(err.error().message().size() - 200);
  EXPECT_FALSE(conn->broken());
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
      {"a password read as the port", "postgres://probe:Zq7pw/w9PvK2@127.0.0.1:5433/nosuchdb",
       "invalid integer value \"xxxxx\" for connection option \"port\""},
      {"upper-case scheme", "POSTGRES://probe:Secr3tpw@127.0.0.1:1/nosuch",
       "db: the connection string starts with \"POSTGRES://\", which is not a URL scheme libpq accepts "
       "(\"postgresql://\" or \"postgres://\")"},
      {"mixed-case scheme", "Postgresql://probe:Secr3tpw@127.0.0.1:1/nosuch", "\"Postgresql://\", which is not"},
      {"another scheme", "pgsql://probe:Secr3tpw@127.0.0.1:1/nosuch", "\"pgsql://\", which is not"},
      {"one slash", "postgres:/probe:Secr3tpw@127.0.0.1:1/nosuch", "\"postgres:/\", which is not"},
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
    EXPECT_EQ(r.error().message().find("w9PvK2"), std::string::npos) << r.error().message();
  }
}

}  // namespace
