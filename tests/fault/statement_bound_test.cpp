// A statement that mirasol reports as failed must never complete later, and
// a connection string libpq would misread must not reach a server at all.
// These run against real servers, and in the pgversions stage once more
// with libpq 18 (label libpq): its cancel is another path.
#include <chrono>
#include <string>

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
using namespace std::chrono_literals;

constexpr const char* kNoDatabase = "❌ 连不上数据库（检查 POSTGRES_DSN / 容器是否起）\n";

class StatementBound : public pgtest::DatabaseTest {};

// Another session holds the setting while mirasol writes it, longer than
// DB_STATEMENT_TIMEOUT: the write is reported as failed, by its bound, and
// once the holder lets go the row is still the old one, with nothing of
// mirasol's left on the server.
TEST_F(StatementBound, AWriteReportedAsFailedNeverLandsLater) {
  ASSERT_EQ(Mirasol(mirasolEnv(dsn())).waitFor(60s).status, 0);
  const auto before = scalar("SELECT value FROM velmorax_setting");
  ASSERT_TRUE(before);
  struct Case {
    const char* name;
    const char* hold;
  };
  const Case cases[] = {
      {"the table locked", "LOCK TABLE velmorax_setting IN ACCESS EXCLUSIVE MODE"},
      {"the row locked", "SELECT 1 FROM velmorax_setting FOR UPDATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bg = base::Context::background().withTimeout(30s);
    auto holder = db::Conn::open(dsn(), bg);
    ASSERT_TRUE(holder.has_value()) << holder.error().message();
    ASSERT_TRUE((*holder)->exec(bg, "BEGIN").has_value());
    ASSERT_TRUE((*holder)->exec(bg, c.hold).has_value());

    Env env = mirasolEnv(dsn());
    env["DB_STATEMENT_TIMEOUT"] = "2";
    env["VOLC_TTS_VOICE"] = "zh_female_new";
    const Outcome o = Mirasol(env).waitFor(60s);
    ASSERT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, EndsWith("❌ 写库失败：statement exceeded DB_STATEMENT_TIMEOUT (2 s)\n"));

    // mirasol has exited: whatever of it the server still runs is what
    // would land once the holder lets go (a statement still running or
    // queued, a transaction left open). Its backends end a moment after it,
    // on their own time.
    EXPECT_TRUE(eventually(dsn(),
                           "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                           " AND state <> 'idle' AND pid <> pg_backend_pid() AND pid <> " +
                               std::to_string((*holder)->backendPID()),
                           "0"));
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                     " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
              "0");
    ASSERT_TRUE((*holder)->exec(bg, "COMMIT").has_value());
    EXPECT_EQ(scalar("SELECT value FROM velmorax_setting"), before);
  }
}

// A string that looks like a URL with a scheme libpq does not take would be
// sent whole as a database name, password included, and the server would
// write it to its log. It is refused before anything is sent.
TEST(RefusedScheme, NothingReachesTheServer) {
  auto server = PrivateServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const char* const dsns[] = {
      "POSTGRES://probe:Secr3tPw@localhost/nosuch",
      "Postgresql://probe:Secr3tPw@localhost/nosuch",
      "pgsql://probe:Secr3tPw@localhost/nosuch",
      "postgres:/probe:Secr3tPw@localhost/nosuch",
  };
  for (const char* dsn : dsns) {
    SCOPED_TRACE(dsn);
    Env env = mirasolEnv(dsn);
    // Where libpq would go with the string taken for a database name.
    env["PGHOST"] = (*server)->socketDir();
    env["PGPORT"] = "5432";
    env["PGUSER"] = PrivateServer::user();
    const Outcome o = Mirasol(env).waitFor(60s);
    ASSERT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("which is not a URL scheme libpq accepts (\"postgresql://\" or \"postgres://\")"));
    EXPECT_THAT(o.err, EndsWith(kNoDatabase));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Secr3tPw")));
  }
  const std::string log = (*server)->serverLog();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Secr3tPw")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("nosuch")));
}

}  // namespace
}  // namespace fault
