// mirasol behind PgBouncer, in front of the test server, with warm server
// connections handed out round robin. Behind a pooler a session lock could
// stay on a server session that the pooler keeps (the lock, the body and the
// unlock landing on three different server sessions), and no probe can prove
// session pooling, so in either mode the opening runs in one transaction
// under pg_advisory_xact_lock: no advisory lock outlives the run, and another
// starter's session lock still excludes it.
//
// Skipped, with a message, only when pgbouncer is not installed
// (scripts/install-deps installs it).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/conn.h"
#include "tests/fault/process.h"
#include "tests/pg/pgtest.h"

namespace fault {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr const char* kPgbouncerBin = "/usr/sbin/pgbouncer";
constexpr const char* kPoolerLine = "[store] 检测到连接池";
// Server connections kept open by the pooler before each case.
constexpr int kWarmServerConns = 3;
constexpr int kListenPort = 6432;  // only the socket file's name: no TCP port is opened

std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// One pgbouncer of the test's own, on a Unix socket in a temporary directory,
// logging in to the test server with its PG* credentials. As root it runs as
// the "postgres" user (pgbouncer refuses to run as root).
class Bouncer {
 public:
  explicit Bouncer(const std::string& mode) {
    char tmpl[] = "/tmp/pgbouncer-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::optional<std::pair<uid_t, gid_t>> runAs;
    if (geteuid() == 0) {
      if (const passwd* pw = getpwnam("postgres")) runAs = std::make_pair(pw->pw_uid, pw->pw_gid);
      if (!runAs || chown(dir_.c_str(), runAs->first, runAs->second) != 0) return;
    }
    {
      std::ofstream ini(dir_ + "/pgbouncer.ini");
      std::string target = "host=" + envOr("PGHOST", "localhost") + " port=" + envOr("PGPORT", "5432") +
                           " user=" + envOr("PGUSER", "postgres");
      if (const char* pw = std::getenv("PGPASSWORD")) target += std::string(" password=") + pw;
      ini << "[databases]\n* = " << target << "\n[pgbouncer]\nlisten_addr =\nunix_socket_dir = " << dir_
          << "\nlisten_port = " << kListenPort << "\nauth_type = any\npool_mode = " << mode
          << "\ndefault_pool_size = 10\nmax_client_conn = 100\nlogfile = " << dir_
          << "/pgbouncer.log\nserver_reset_query =\nserver_round_robin = 1\n";
    }
    const std::string ini = dir_ + "/pgbouncer.ini";
    pid_ = fork();
    if (pid_ == 0) {
      if (runAs && (setgid(runAs->second) != 0 || setuid(runAs->first) != 0)) _exit(126);
      execl(kPgbouncerBin, kPgbouncerBin, "-q", ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its socket answers.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      if (pgtest::runOn(dsn("postgres"), "SELECT 1")) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Bouncer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (Clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Bouncer(const Bouncer&) = delete;
  Bouncer& operator=(const Bouncer&) = delete;

  bool ready() const { return ready_; }
  // Leaves kWarmServerConns server connections of `db` open in the pool: as
  // many clients at once, each inside a transaction, so each has its own.
  bool warm(const std::string& db) const {
    const auto bg = base::Context::background().withTimeout(std::chrono::seconds(10));
    std::vector<std::unique_ptr<db::Conn>> clients;
    for (int i = 0; i < kWarmServerConns; ++i) {
      auto c = db::Conn::open(dsn(db), bg);
      if (!c || !(*c)->exec(bg, "BEGIN") || !(*c)->exec(bg, "SELECT pg_backend_pid()")) return false;
      clients.push_back(std::move(*c));
    }
    for (auto& c : clients) {
      if (!c->exec(bg, "COMMIT")) return false;
    }
    return true;
  }
  std::string dsn(const std::string& db) const {
    return "host=" + dir_ + " port=" + std::to_string(kListenPort) + " dbname=" + db;
  }
  std::string log() const {
    std::ifstream f(dir_ + "/pgbouncer.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class PgBouncerTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    if (::access(kPgbouncerBin, X_OK) != 0) {
      GTEST_SKIP() << "pgbouncer is not installed (" << kPgbouncerBin
                   << " missing; scripts/install-deps installs Debian's pgbouncer)";
    }
    DatabaseTest::SetUp();
  }
  // Advisory locks held on the server in this test's database.
  std::string advisoryLocks() {
    return scalar(
               "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database"
               " WHERE l.locktype = 'advisory' AND d.datname = current_database()")
        .value_or("?");
  }
  void expectWholeSchema() {
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "27");
    EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_schema_migration"), "4");
    EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_setting WHERE key = 'voice_config'"), "1");
  }
};

const std::string kResultLines =
    "✅ 语音配置已入库（voice_config）\n   ASR resource=\"\"  可用=false\n   TTS resource=\"\"  音色=\"\"  可用=false\n"
    "   网关每次请求现读，无需重启；刷新桌面端点麦克风即可。\n";

TEST_F(PgBouncerTest, EitherModeTakesTheTransactionLockAndLeavesNoLockBehind) {
  for (const char* mode : {"session", "transaction"}) {
    SCOPED_TRACE(mode);
    Bouncer bouncer(mode);
    ASSERT_TRUE(bouncer.ready()) << bouncer.log();
    // Each mode starts from an empty database: the first run migrates.
    for (const char* t : {"DROP SCHEMA public CASCADE", "CREATE SCHEMA public"}) {
      ASSERT_TRUE(pgtest::runOn(dsn(), t).has_value());
    }
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(run);
      ASSERT_TRUE(bouncer.warm(dbName())) << bouncer.log();
      const auto t0 = Clock::now();
      const Outcome o = Mirasol(mirasolEnv(bouncer.dsn(dbName()))).waitFor(std::chrono::seconds(60));
      ASSERT_FALSE(o.timedOut);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, kResultLines);
      // One clear line, and no wait for a lock left behind by the run before.
      EXPECT_EQ(std::count_if(o.err.begin(), o.err.end(), [](char c) { return c == '\n'; }), run == 1 ? 6 : 2) << o.err;
      EXPECT_THAT(o.err, HasSubstr(kPoolerLine));
      EXPECT_THAT(o.err, Not(HasSubstr("失败")));
      EXPECT_THAT(o.err, Not(HasSubstr("丢失")));
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
      EXPECT_EQ(advisoryLocks(), "0");
      // Nothing of the run still runs on a server connection the pooler keeps.
      EXPECT_EQ(scalar("SELECT coalesce(string_agg(query, ' | '), '') FROM pg_stat_activity"
                       " WHERE datname = current_database() AND pid <> pg_backend_pid()"
                       " AND backend_type = 'client backend' AND state <> 'idle'"),
                "");
    }
    EXPECT_THAT(bouncer.log(), Not(HasSubstr("don't own a lock")));
    expectWholeSchema();
  }
}

TEST_F(PgBouncerTest, TransactionModeStillExcludesOtherStarters) {
  Bouncer bouncer("transaction");
  ASSERT_TRUE(bouncer.ready()) << bouncer.log();
  ASSERT_TRUE(bouncer.warm(dbName())) << bouncer.log();
  const auto bg = base::Context::background().withTimeout(std::chrono::seconds(10));
  auto holder = db::Conn::open(dsn(), bg);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE((*holder)->exec(bg, "SELECT pg_advisory_lock(20260721)").has_value());

  Mirasol m(mirasolEnv(bouncer.dsn(dbName())));
  ASSERT_TRUE(m.started());
  EXPECT_TRUE(eventually(
      dsn(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_try_advisory_xact_lock($1)'", "1"))
      << m.errSoFar();
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "0");
  ASSERT_TRUE((*holder)->exec(bg, "SELECT pg_advisory_unlock(20260721)").has_value());
  const Outcome o = m.waitFor(std::chrono::seconds(60));
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("失败")));
  holder->reset();
  expectWholeSchema();
  EXPECT_EQ(advisoryLocks(), "0");
}

}  // namespace
}  // namespace fault
