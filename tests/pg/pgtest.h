// Throwaway databases for tests that need PostgreSQL.
//
// The test command starts a PostgreSQL server and exports libpq's PG*
// variables (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE). A TempDatabase
// creates a database with a unique name on that server and drops it again
// (DROP DATABASE ... WITH (FORCE)) when destroyed, so every test case works
// in a database of its own and test cases may run in parallel processes.
// There is no skipping: without a reachable server the fixture fails loudly.
//
//   class StoreTest : public pgtest::DatabaseTest {};
//   TEST_F(StoreTest, Something) {
//     run("CREATE TABLE t (a int)");
//     EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
//     auto pool = db::Pool::open(dsn());
//   }
//
// Thread safety: a TempDatabase / DatabaseTest belongs to the test's thread
// (the fixture's helpers share one connection); runOn opens its own connection
// and may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "internal/db/conn.h"

namespace pgtest {

class TempDatabase {
 public:
  // Creates the database; fails when the server cannot be reached.
  static base::Result<std::unique_ptr<TempDatabase>> create();
  ~TempDatabase();  // drops the database, with (FORCE)

  const std::string& name() const { return name_; }
  // "dbname=NAME"; host, port, user and password come from the environment.
  std::string dsn() const { return "dbname=" + name_; }

 private:
  explicit TempDatabase(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Runs one statement on `dsn` over a fresh connection (10 s bound).
base::Result<db::Result> runOn(const std::string& dsn, std::string_view sql, const db::Params& params = {});

// GoogleTest fixture: a fresh database per test case, plus helpers on it
// that record a test failure (and return an empty value) when a statement fails.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // When SetUp could not create the database (its assertion failed), these
  // name one that does not exist, so that a derived fixture's own set-up
  // fails its test instead of crashing it.
  std::string dbName() const { return db_ ? db_->name() : std::string(kNoDatabase); }
  std::string dsn() const { return db_ ? db_->dsn() : "dbname=" + std::string(kNoDatabase); }
  static constexpr std::string_view kNoDatabase = "pgtest_no_test_database";

  // The statement's result; on error, ADD_FAILURE with the message.
  db::Result run(std::string_view sql, const db::Params& params = {});
  // First column of the first row; std::nullopt on NULL, no row or error.
  std::optional<std::string> scalar(std::string_view sql, const db::Params& params = {});
  // The statement's outcome, for tests that expect it to fail.
  base::Result<db::Result> tryRun(std::string_view sql, const db::Params& params = {});

 private:
  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<db::Conn> conn_;  // to db_, opened on first use
};

}  // namespace pgtest
