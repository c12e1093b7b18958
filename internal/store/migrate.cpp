#include "internal/store/migrate.h"

#include <optional>
#include <set>

#include "base/context.h"
#include "base/log.h"
#include "internal/store/credit.h"
#include "internal/store/invite.h"
#include "internal/store/model.h"
#include "internal/store/models.h"
#include "internal/store/payment.h"
#include "internal/store/prompt.h"
#include "internal/store/setting.h"
#include "internal/store/space.h"
#include "internal/store/subscription.h"
#include "internal/store/usage.h"

using namespace store;

template <>
const orm::Table& orm::tableOf<SchemaMigration>() {
  static const orm::Table t = orm::table<SchemaMigration>(std::string(SchemaMigration::TableName()))
                                  .col("ID", &SchemaMigration::ID, orm::bigserial())
                                  .primaryKey()
                                  .col("Name", &SchemaMigration::Name, orm::varchar(128))
                                  .col("AppliedAt", &SchemaMigration::AppliedAt, orm::timestamptz())
                                  .autoCreateTime();
  return t;
}

namespace store {
namespace {

base::Status execStep(orm::Session& s, std::string_view sql) {
  auto r = s.exec(base::Context::background(), sql);
  if (!r) return base::fail(r.error());
  return {};
}

// Applies the steps without a bookkeeping row; the bookkeeping table must
// exist already.
base::Status applyPending(orm::Session& s, const std::vector<migrationStep>& steps) {
  const base::Context ctx = base::Context::background();
  std::set<std::int64_t> applied;
  // A read that fails says nothing about what was applied: taking it for
  // "none" would run every step again and fail on its bookkeeping row.
  auto r = s.query(ctx, "SELECT id FROM velmorax_schema_migration");
  if (!r) return base::fail(r.error());
  for (const auto& row : r->rows) {
    if (!row.empty() && row[0]) {
      try {
        applied.insert(std::stoll(*row[0]));
      } catch (const std::exception&) {
      }
    }
  }
  for (const auto& step : steps) {
    if (applied.count(step.id) != 0) continue;
    if (auto st = step.fn(s); !st) return st;
    SchemaMigration rec;
    rec.ID = step.id;
    rec.Name = step.name;
    if (auto st = s.create(ctx, rec); !st) return st;
    base::logf("[store] 迁移 #{}({}) 已应用", step.id, step.name);
  }
  return {};
}

// Inside the transaction of an opening behind a transaction pooler, a failed
// statement would abort everything after it: a part whose failures are
// passed over runs in a savepoint there.
base::Status passOver(orm::Session& s, const std::function<base::Status(orm::Session&)>& fn) {
  if (!s.inTransaction()) return fn(s);
  return s.transaction(base::Context::background(), fn);
}

base::Status runnerBody(orm::Session& s, bool allowLegacy) {
  const base::Context ctx = base::Context::background();
  const std::vector<const orm::Table*> models = migratedModels();
  // One catalogue read answers the legacy checks and drives the schema
  // synchronisation; it is read again only after a legacy step dropped
  // tables. It fails only when the synchronisation's own read would.
  auto snap = orm::catalogSnapshot(s, ctx, models);
  if (!snap) return base::fail(snap.error());
  if (allowLegacy) {
    LegacyUpgrade upgrade = LegacyUpgrade::None;
    const bool legacy = isLegacySchema(*snap);
    (void)passOver(s, [&](orm::Session& inner) -> base::Status {
      upgrade = migrateLegacyIntIDs(inner, legacy);
      return {};
    });
    if (upgrade == LegacyUpgrade::Upgraded) {
      snap = orm::catalogSnapshot(s, ctx, models);
      if (!snap) return base::fail(snap.error());
    }
    // After a rolled-back upgrade the database stays as it was, the old
    // document-link table included.
    if (upgrade != LegacyUpgrade::RolledBack) {
      bool dropped = false;
      (void)passOver(s, [&](orm::Session& inner) -> base::Status {
        dropped = migrateDocLinkToID(inner, *snap);
        return dropped ? base::Status{} : base::fail("kept");
      });
      if (dropped) snap->columns.erase(std::string(kDocLinkTable));
    }
  } else if (isLegacySchema(*snap)) {
    warnLegacySchema();
  }
  // The models include the bookkeeping table, so the numbered migrations
  // need no synchronisation of their own here.
  if (auto st = orm::autoMigrate(s, ctx, models, *snap); !st) return st;
  if (auto st = passOver(s, [](orm::Session& inner) { return applyPending(inner, schemaSteps()); }); !st) {
    base::logf("[store] 版本化迁移失败: {}（下次启动重试）", st.error().message());
  }
  return {};
}

}  // namespace

namespace {
constexpr std::string_view kGrantRefSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_grant_ref ON velmorax_credit_ledger "
    "(kind, ref) WHERE kind = 'grant' AND ref <> ''";
constexpr std::string_view kRefundRefSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_refund_ref ON velmorax_credit_ledger "
    "(kind, ref) WHERE kind = 'adjust' AND ref <> ''";
constexpr std::string_view kBackfillBalanceSQL =
    "UPDATE velmorax_tenant SET credit_balance_micro = COALESCE(\n"
    "\t\t\t(SELECT SUM(credits_micro) FROM velmorax_credit_ledger l WHERE l.tenant_id = "
    "velmorax_tenant.id), 0)\n"
    "\t\t\tWHERE credit_balance_micro IS NULL";
constexpr std::string_view kWechatOpenIDSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_user_wechat_openid ON velmorax_user "
    "(wechat_openid) WHERE wechat_openid <> ''";
}  // namespace

const std::vector<migrationStep>& schemaSteps() {
  static const std::vector<migrationStep> steps = {
      {1, "ledger_grant_ref_unique", [](orm::Session& s) { return execStep(s, kGrantRefSQL); }},
      {2, "ledger_refund_ref_unique", [](orm::Session& s) { return execStep(s, kRefundRefSQL); }},
      {3, "backfill_null_tenant_balance", [](orm::Session& s) { return execStep(s, kBackfillBalanceSQL); }},
      {4, "user_wechat_openid_unique", [](orm::Session& s) { return execStep(s, kWechatOpenIDSQL); }},
  };
  return steps;
}

std::string_view schemaStepStatement(std::int64_t id) {
  switch (id) {
    case 1: return kGrantRefSQL;
    case 2: return kRefundRefSQL;
    case 3: return kBackfillBalanceSQL;
    case 4: return kWechatOpenIDSQL;
    default: return {};
  }
}

std::vector<const orm::Table*> migratedModels() {
  return {
      &orm::tableOf<User>(),
      &orm::tableOf<Task>(),
      &orm::tableOf<Eval>(),
      &orm::tableOf<LLMModel>(),
      &orm::tableOf<KB>(),
      &orm::tableOf<Doc>(),
      &orm::tableOf<Agent>(),
      &orm::tableOf<DocLink>(),
      &orm::tableOf<Pricing>(),
      &orm::tableOf<Prompt>(),
      &orm::tableOf<AuditLog>(),
      &orm::tableOf<GuardrailEvent>(),
      &orm::tableOf<Tenant>(),
      &orm::tableOf<TenantMember>(),
      &orm::tableOf<TenantInvite>(),
      &orm::tableOf<Space>(),
      &orm::tableOf<SpaceMember>(),
      &orm::tableOf<UsageEvent>(),
      &orm::tableOf<CreditLedger>(),
      &orm::tableOf<UsageRollup>(),
      &orm::tableOf<Setting>(),
      &orm::tableOf<CreditPack>(),
      &orm::tableOf<PaymentOrder>(),
      &orm::tableOf<RedeemCode>(),
      &orm::tableOf<SubscriptionPlan>(),
      &orm::tableOf<Subscription>(),
      &orm::tableOf<SchemaMigration>(),
  };
}

base::Status runVersionedMigrations(orm::Session& session, const std::vector<migrationStep>& steps) {
  if (auto st = orm::autoMigrate(session, base::Context::background(), {&orm::tableOf<SchemaMigration>()}); !st) {
    return st;
  }
  return applyPending(session, steps);
}

namespace {

std::optional<std::string> backendPID(db::Conn& c, const base::Context& ctx) {
  auto r = c.exec(ctx, "SELECT pg_backend_pid()");
  if (!r) return std::nullopt;
  return r->scalar();
}

}  // namespace

// Behind a pooler (the serving process is not the one announced at
// connection start): does it hand one client connection's statements to
// different server sessions? Another client connection holds a server session
// in a transaction meanwhile, so that a transaction pooler must either give
// both the same session or move ours to another one; a session pooler does
// neither. Anything that cannot be told counts as a transaction pooler.
bool behindTransactionPooler(db::Pool& pool, db::Conn& conn, const base::Context& lockCtx) {
  const base::Context ctx = lockCtx.withTimeout(kPoolerProbeBound);
  const auto first = backendPID(conn, ctx);
  if (!first) return true;
  auto other = pool.acquire(ctx);
  if (!other) return true;
  bool transactionMode = true;
  if ((*other)->exec(ctx, "BEGIN")) {
    const auto pinned = backendPID(**other, ctx);
    const auto second = backendPID(conn, ctx);
    transactionMode = !pinned || !second || *pinned == *first || *second != *first;
    (void)(*other)->exec(base::Context::background().withTimeout(kMigrationUnlockBound), "ROLLBACK");
  }
  if ((*other)->inTransaction()) other->discard();
  return transactionMode;
}

base::Status underTransactionLock(orm::DB& database, db::PooledConn& conn,
                                  const std::function<base::Status(orm::Session&)>& fn, const base::Context& ctx) {
  base::logf(
      "[store] 检测到事务模式连接池（同一连接的两条语句落在不同的后端），不取会话级迁移锁，"
      "迁移在一个事务内以 pg_advisory_xact_lock 互斥");
  const db::Params key{std::to_string(kMigrationLockKey)};
  auto begun = conn->exec(ctx, "BEGIN");
  auto locked = begun ? conn->exec(ctx, "SELECT pg_advisory_xact_lock($1)", key) : begun;
  if (!locked) {
    conn.discard();  // whatever it held ends with its transaction
    base::logf("[store] 取迁移 advisory lock 失败，跳过加锁继续: {}", locked.error().message());
    return fn(database);
  }
  orm::Session pinned = database.onConn(conn);
  base::Status result = fn(pinned);
  const base::Context endCtx = base::Context::background().withTimeout(kMigrationUnlockBound);
  if (result) {
    if (auto committed = conn->exec(base::Context::background(), "COMMIT"); !committed) {
      result = base::fail(committed.error());
    }
  } else {
    (void)conn->exec(endCtx, "ROLLBACK");
  }
  if (conn->inTransaction()) {
    conn.discard();
  } else {
    conn.release();
  }
  return result;
}

base::Status withMigrationLock(orm::DB& database, const std::function<base::Status(orm::Session&)>& fn,
                               std::chrono::milliseconds lockBound) {
  const auto& pool = database.pool();
  if (!pool) return fn(database);

  // One bound for taking the connection and waiting for the lock together;
  // when it passes, the lock statement is cancelled on the server.
  const base::Context ctx = base::Context::background().withTimeout(lockBound);
  auto conn = pool->acquire(ctx);
  if (!conn) {
    base::logf("[store] 取迁移锁连接失败，跳过加锁继续: {}", conn.error().message());
    return fn(database);
  }

  const db::Params key{std::to_string(kMigrationLockKey)};
  if ((*conn)->viaPooler() && behindTransactionPooler(*pool, **conn, ctx)) {
    return underTransactionLock(database, *conn, fn, ctx);
  }
  if (auto locked = (*conn)->exec(ctx, "SELECT pg_advisory_lock($1)", key); !locked) {
    // A grant racing the cancellation could still leave the lock on this
    // session: close the connection so nothing of it survives in the pool.
    // Closing it before the body also frees the slot of a one-connection pool.
    conn->discard();
    base::logf("[store] 取迁移 advisory lock 失败，跳过加锁继续: {}", locked.error().message());
    return fn(database);
  }

  // Released on every way out of the body, exceptions included.
  struct Unlocker {
    db::PooledConn& c;
    const db::Params& key;
    ~Unlocker() {
      const base::Context unlockCtx = base::Context::background().withTimeout(kMigrationUnlockBound);
      auto r = c->exec(unlockCtx, "SELECT pg_advisory_unlock($1)", key);
      // Anything but a clean "true" leaves the lock's state unknown: close
      // the connection, which releases whatever it holds.
      if (!r || r->scalar() != db::Value("t")) {
        c.discard();
      } else {
        c.release();
      }
    }
  } unlocker{*conn, key};
  orm::Session pinned = database.onConn(*conn);
  return fn(pinned);
}

base::Status runMigrations(orm::DB& database, bool allowLegacy, std::chrono::milliseconds lockBound) {
  return withMigrationLock(
      database, [allowLegacy](orm::Session& s) { return runnerBody(s, allowLegacy); }, lockBound);
}

}  // namespace store
