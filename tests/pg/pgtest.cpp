/*
 * Gives each test case a PostgreSQL database of its own and runs statements on it. SetUp creates
 * the database over a short-lived administrative connection, tryRun opens the fixture's own
 * connection when first needed, and run and scalar build on tryRun, turning errors into recorded
 * failures. TearDown closes that connection before dropping the database.
 */
#include "tests/pg/pgtest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>

namespace pgtest {
namespace {

constexpr std::chrono::seconds kStatementBound{30};

// The maintenance connection: everything from the PG* environment.
const std::string kAdminDSN = "";

// The pid separates parallel processes, the counter calls within one process, and the random part
// runs that get the same pid: pid 812, first call, random 31 gives vtest_812_0_0000001f.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("vtest_{}_{}_{:08x}", ::getpid(), counter++, rd());
}

}  // namespace

base::Result<db::Result> runOn(const std::string& dsn, std::string_view sql, const db::Params& params) {
  auto ctx = base::Context::background().withTimeout(kStatementBound);
  auto conn = db::Conn::open(dsn, ctx);
  if (!conn) return base::fail(conn.error());
  return (*conn)->exec(ctx, sql, params);
}

base::Result<std::unique_ptr<TempDatabase>> TempDatabase::create() {
  std::string name = uniqueName();
  // Identifiers cannot be bound parameters; the name is ours and plain.
  auto r = runOn(kAdminDSN, fmt::format("CREATE DATABASE \"{}\"", name));
  if (!r) return base::fail(base::Error::wrap("pgtest: creating the test database: ", r.error()));
  // Built only once CREATE DATABASE has succeeded, so a failed create leaves no object whose
  // destructor would drop something.
  return std::unique_ptr<TempDatabase>(new TempDatabase(std::move(name)));
}

TempDatabase::~TempDatabase() {
  auto r = runOn(kAdminDSN, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
  if (!r) ADD_FAILURE() << "pgtest: dropping " << name_ << ": " << r.error().message();
}

void DatabaseTest::SetUp() {
  auto d = TempDatabase::create();
  ASSERT_TRUE(d.has_value()) << d.error().message()
                             << " (is the PostgreSQL test server running? start the tests under pg_virtualenv)";
  db_ = std::move(*d);
}

void DatabaseTest::TearDown() {
  conn_.reset();
  db_.reset();
}

base::Result<db::Result> DatabaseTest::tryRun(std::string_view sql, const db::Params& params) {
  if (!db_) return base::fail("pgtest: no test database");
  auto ctx = base::Context::background().withTimeout(kStatementBound);
  // A broken connection is replaced on the next call, which loses session state such as temporary
  // tables and SET values.
  if (!conn_ || conn_->broken()) {
    auto c = db::Conn::open(dsn(), ctx);
    if (!c) return base::fail(c.error());
    conn_ = std::move(*c);
  }
  return conn_->exec(ctx, sql, params);
}

db::Result DatabaseTest::run(std::string_view sql, const db::Params& params) {
  auto r = tryRun(sql, params);
  if (!r) {
    ADD_FAILURE() << "statement failed: " << sql << "\n  " << r.error().message();
    return {};
  }
  return std::move(*r);
}

std::optional<std::string> DatabaseTest::scalar(std::string_view sql, const db::Params& params) {
  return run(sql, params).scalar();
}

}  // namespace pgtest
