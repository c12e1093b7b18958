#include "internal/store/pgsql.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "internal/db/pool.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/setting.h"
#include "internal/store/tenant_scope.h"

namespace store {

const base::Error& errStoreDisabled() {
  static const base::Error e("postgres store disabled");
  return e;
}

struct OpenAccess {
  static Postgres make(std::shared_ptr<orm::DB> database) {
    Postgres p;
    p.db_ = std::move(database);
    return p;
  }
};

base::Status Postgres::SetSetting(const base::Context& ctx, const std::string& key, const std::string& value) const {
  if (!db_) return base::fail(errStoreDisabled());
  Setting row;
  row.Key = key;
  row.Value = value;
  orm::OnConflict onKey;
  onKey.columns = {"key"};
  onKey.updateColumns = {"value", "updated_at"};
  onKey.assignments = {orm::setExpr("deleted_at", "NULL")};
  return db_->create(ctx, row, std::move(onKey));
}

OpenOptions OpenOptions::fromEnv() {
  OpenOptions o;
  o.pool.maxOpen = base::envInt("DB_MAX_OPEN_CONNS", o.pool.maxOpen);
  o.pool.maxIdle = base::envInt("DB_MAX_IDLE_CONNS", o.pool.maxIdle);
  o.pool.statementTimeoutSeconds = base::envInt("DB_STATEMENT_TIMEOUT", o.pool.statementTimeoutSeconds);
  const std::int64_t lockSeconds = base::envInt("DB_LOCK_TIMEOUT", kDDLLockTimeout.count() / 1000);
  constexpr std::int64_t kLongestLock = 24LL * 3600;  // keeps the milliseconds within range
  o.ddlLock.lockTimeout = std::chrono::seconds(std::min(lockSeconds, kLongestLock));
  o.allowLegacy = allowLegacyMigration();
  return o;
}

void tunePool(orm::DB* database, const PoolLimits& limits) {
  if (database == nullptr || !database->pool()) return;
  const auto& pool = database->pool();
  const auto clampInt = [](std::int64_t n) {
    return static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
  };
  const int maxOpen = clampInt(limits.maxOpen);
  const int maxIdle = std::min(clampInt(limits.maxIdle), maxOpen);
  pool->setMaxOpenConns(maxOpen);
  pool->setMaxIdleConns(maxIdle);
  pool->setConnMaxLifetime(std::chrono::hours(1));
  constexpr std::int64_t kLongest = 30LL * 24 * 3600;  // keeps the milliseconds within range
  pool->setStatementTimeout(std::chrono::seconds(std::min(limits.statementTimeoutSeconds, kLongest)));
}

base::Result<std::shared_ptr<orm::DB>> connectPostgres(const std::string& dsn, const PoolLimits& limits,
                                                       const orm::StatementReports& reports) {
  auto pool = db::Pool::open(dsn);
  if (!pool) return base::fail(pool.error());
  auto database = std::make_shared<orm::DB>(*pool, reports);
  tunePool(database.get(), limits);
  return database;
}

Postgres OpenPostgres(const std::string& dsn, const OpenOptions& options) {
  // Setting up the connection is mostly waiting for the server; the metadata
  // of the 27 row types, which the migration runner needs next, is built on
  // a helper thread meanwhile. Should that fail (no thread, or the build
  // throws), it is built on first use as before.
  std::optional<std::jthread> metadata;  // joins on every way out
  try {
    metadata.emplace([]() noexcept {
      try {
        (void)migratedModels();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
  }
  // Connect and ping at once; libpq's messages reach us with the password
  // already removed.
  auto pool = db::Pool::open(dsn);
  if (metadata) metadata->join();
  if (!pool) {
    base::logf("[store] postgres 不可用，降级运行（不持久化）: {}", pool.error().message());
    return OpenAccess::make(nullptr);
  }
  auto database = std::make_shared<orm::DB>(*pool, options.statementReports);
  tunePool(database.get(), options.pool);

  if (auto st = runMigrations(*database, options.allowLegacy, options.migrationLockBound, options.ddlLock); !st) {
    base::logf("[store] postgres 迁移失败，降级运行: {}", st.error().message());
    (*pool)->close();
    return OpenAccess::make(nullptr);
  }
  registerTenantScope(*database);
  base::logf("[store] postgres connected & migrated (雪花 id + 软删 规约)");
  return OpenAccess::make(std::move(database));
}

}  // namespace store
