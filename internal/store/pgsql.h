// The gateway's PostgreSQL store: opening, pool sizing and the degraded mode.
//
// OpenPostgres never fails: it connects (libpq connection string, unchanged)
// and pings, sizes the pool from the environment, brings the schema up to
// date under the cross-process migration lock and installs tenant scoping.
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

namespace store {

// "postgres store disabled": the sentinel of a degraded handle (compare with
// Error::is).
const base::Error& errStoreDisabled();

class Postgres {
 public:
  // True when the handle holds a database.
  bool Enabled() const { return db_ != nullptr; }

  // Inserts or replaces the setting `key` (see setting.h).
  base::Status SetSetting(const base::Context& ctx, const std::string& key, const std::string& value) const;

  // The database, or nullptr in a degraded handle.
  const std::shared_ptr<orm::DB>& database() const { return db_; }

 private:
  friend struct OpenAccess;
  std::shared_ptr<orm::DB> db_;
};

// Knobs of opening that tests turn; the defaults are the production values.
struct OpenOptions {
  // The one bound for taking the lock's connection and waiting for the lock.
  std::chrono::milliseconds migrationLockBound{60'000};
};

Postgres OpenPostgres(const std::string& dsn);
Postgres OpenPostgres(const std::string& dsn, const OpenOptions& options);

// Limits the pool from DB_MAX_OPEN_CONNS (25) and DB_MAX_IDLE_CONNS (5; never
// above the open limit) and retires connections after one hour. A database
// without a pool is left alone.
void tunePool(orm::DB* database);

// The environment variable `key` as a plain base-10 integer above 0 (optional
// sign, digits only, within 64 bits); `def` when unset, empty, malformed, zero
// or negative.
std::int64_t envInt(const std::string& key, std::int64_t def);

}  // namespace store
