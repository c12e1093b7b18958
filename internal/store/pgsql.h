// The gateway's PostgreSQL store: opening, pool sizing and the degraded mode.
//
// OpenPostgres never fails: it connects (libpq connection string, unchanged)
// and pings, sizes the pool, brings the schema up to date under the
// cross-process migration lock and installs tenant scoping. What it is told
// (pool limits, the legacy switch) comes in OpenOptions; the store reads no
// environment of its own: a program's main fills the options once, with
// OpenOptions::fromEnv.
// When the database cannot be reached, or the schema cannot be brought in
// line, it logs why and returns a degraded handle: Enabled() is false and
// every operation that needs the database returns errStoreDisabled() without
// any database traffic.
//
// A handle does not change after it is returned. Thread safety: a Postgres
// and its database are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/orm/db.h"
#include "internal/store/migrate.h"

namespace store {

// "postgres store disabled": the sentinel of a degraded handle (compare with
// Error::is).
const base::Error& errStoreDisabled();

class Postgres {
 public:
  // True when the handle holds a database.
  bool Enabled() const { return db_ != nullptr; }

  // Inserts or replaces the setting `key`: a fresh row, or the row of that
  // key with its value and updated_at replaced and made live again (see
  // setting.h).
  base::Status SetSetting(const base::Context& ctx, const std::string& key, const std::string& value) const;

  // The database, or nullptr in a degraded handle.
  const std::shared_ptr<orm::DB>& database() const { return db_; }

 private:
  friend struct OpenAccess;
  std::shared_ptr<orm::DB> db_;
};

// The pool's limits; the defaults are the production values.
struct PoolLimits {
  std::int64_t maxOpen = 25;  // most open connections
  std::int64_t maxIdle = 5;   // most idle connections; never above maxOpen
  // The bound on one statement, in seconds: the numbered migrations may take
  // minutes on a large database; this is for a server that stopped answering.
  std::int64_t statementTimeoutSeconds = 600;
};

// What opening is told; the defaults are the production values with every
// variable unset.
struct OpenOptions {
  PoolLimits pool;
  // The destructive legacy upgrades (see allowLegacyMigration in migrate_legacy.h).
  bool allowLegacy = false;
  // The one bound for taking the lock's connection and waiting for the lock.
  std::chrono::milliseconds migrationLockBound = kMigrationLockBound;
  // The bound on each DDL statement's wait for its table lock, and the
  // budget of its retries (see migrate.h).
  DDLLockBounds ddlLock;
  // Where the reports of failed and slow statements go (none until the
  // program gives a sink; mirasol gives its standard output).
  orm::StatementReports statementReports;

  // The options from the environment: DB_MAX_OPEN_CONNS (25),
  // DB_MAX_IDLE_CONNS (5), DB_STATEMENT_TIMEOUT (600) and DB_LOCK_TIMEOUT (3,
  // seconds) through envInt, ALLOW_LEGACY_SCHEMA_MIGRATION through
  // allowLegacyMigration.
  static OpenOptions fromEnv();
};

Postgres OpenPostgres(const std::string& dsn, const OpenOptions& options = {});

// The first steps of OpenPostgres alone: connect and ping (same connection
// string, same bounds), then size the pool. No migration, no tenant scoping,
// nothing logged: for a caller that only reads (the plan of an opening, see
// plan.h). The error is libpq's, with the password already removed. The
// statements' reports go where `reports` says.
base::Result<std::shared_ptr<orm::DB>> connectPostgres(const std::string& dsn, const PoolLimits& limits,
                                                       const orm::StatementReports& reports = {});

// Limits the pool to `limits` (the idle limit never above the open one) and
// retires connections after one hour. A database without a pool is left
// alone.
void tunePool(orm::DB* database, const PoolLimits& limits);

}  // namespace store
