#include "internal/store/pgsql.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "internal/db/pool.h"
#include "internal/store/migrate.h"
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

std::int64_t envInt(const std::string& key, std::int64_t def) {
  const std::string v = base::getenv(key);
  if (v.empty()) return def;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return def;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  if (negative || magnitude == 0) return def;  // within 64 bits or not, not above 0
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return def;
  return static_cast<std::int64_t>(magnitude);
}

void tunePool(orm::DB* database) {
  if (database == nullptr || !database->pool()) return;
  const auto& pool = database->pool();
  const auto clampInt = [](std::int64_t n) {
    return static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
  };
  const int maxOpen = clampInt(envInt("DB_MAX_OPEN_CONNS", 25));
  const int maxIdle = std::min(clampInt(envInt("DB_MAX_IDLE_CONNS", 5)), maxOpen);
  pool->setMaxOpenConns(maxOpen);
  pool->setMaxIdleConns(maxIdle);
  pool->setConnMaxLifetime(std::chrono::hours(1));
  // A generous bound on each statement: the numbered migrations may take
  // minutes on a large database; this is for a server that stopped answering.
  constexpr std::int64_t longest = 30LL * 24 * 3600;  // keeps the milliseconds within range
  pool->setStatementTimeout(std::chrono::seconds(std::min(envInt("DB_STATEMENT_TIMEOUT", 600), longest)));
}

Postgres OpenPostgres(const std::string& dsn) { return OpenPostgres(dsn, OpenOptions{}); }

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
  auto database = std::make_shared<orm::DB>(*pool);
  tunePool(database.get());

  if (auto st = runMigrations(*database, options.migrationLockBound); !st) {
    base::logf("[store] postgres 迁移失败，降级运行: {}", st.error().message());
    (*pool)->close();
    return OpenAccess::make(nullptr);
  }
  registerTenantScope(*database);
  base::logf("[store] postgres connected & migrated (雪花 id + 软删 规约)");
  return OpenAccess::make(std::move(database));
}

}  // namespace store
