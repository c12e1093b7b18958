#include "internal/store/migrate.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"
#include "internal/store/credit.h"
#include "internal/store/invite.h"
#include "internal/store/migrate_legacy.h"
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

// How a run plans and bounds its DDL.
struct DDLPlan {
  orm::PlanOptions plan;
  orm::LockBound lock;
};

base::Status runStatements(orm::Session& s, const std::vector<orm::PlannedDDL>& statements,
                           const orm::LockBound& lock) {
  for (const orm::PlannedDDL& ddl : statements) {
    if (auto st = orm::execDDL(s, base::Context::background(), ddl, lock); !st) return st;
  }
  return {};
}

// Applies the steps without a bookkeeping row; the bookkeeping table must
// exist already. An index step is planned from `snapshot`, the catalogue as
// the opening found it. An index built whose row was not written is found
// valid at the next run, which writes the row; one whose build failed is
// found INVALID, dropped and built again.
base::Status applyPending(orm::Session& s, const std::vector<migrationStep>& steps,
                          const orm::CatalogSnapshot& snapshot, const DDLPlan& ddl) {
  const base::Context ctx = base::Context::background();
  std::set<std::int64_t> applied;
  // A read that fails says nothing about what was applied: taking it for
  // "none" would run every step again and fail on its bookkeeping row.
  auto r = s.exec(ctx, "SELECT id FROM velmorax_schema_migration");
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
    if (step.index) {
      if (auto st = runStatements(s, plannedStatements(step, snapshot, ddl.plan), ddl.lock); !st) return st;
    } else if (auto st = step.fn(s); !st) {
      return st;
    }
    SchemaMigration rec;
    rec.ID = step.id;
    rec.Name = step.name;
    if (auto st = s.create(ctx, rec); !st) return st;
    base::logf("[store] 迁移 #{}({}) 已应用", step.id, step.name);
  }
  return {};
}

// The orm's bound for `bounds`: named DB_LOCK_TIMEOUT in its error, and each
// retry logged as one line.
orm::LockBound ddlLockBound(const DDLLockBounds& bounds) {
  orm::LockBound b;
  b.lockTimeout = bounds.lockTimeout;
  b.budget = bounds.budget;
  b.setting = "DB_LOCK_TIMEOUT";
  const std::string timeout = bounds.lockTimeout.count() % 1000 == 0
                                  ? fmt::format("{} s", bounds.lockTimeout.count() / 1000)
                                  : fmt::format("{} ms", bounds.lockTimeout.count());
  b.onRetry = [timeout](const std::string& object, int retry, std::chrono::milliseconds wait) {
    base::logf("[store] {} 等锁超过 DB_LOCK_TIMEOUT（{}），{} ms 后第 {} 次重试", object, timeout, wait.count(), retry);
  };
  return b;
}

// Runs fn so that its failure leaves the rest of the run able to go on:
// inside the transaction of an opening behind a transaction pooler, a failed
// statement would abort everything after it, so there fn runs in a savepoint
// that its failure rolls back; elsewhere fn runs as it is.
base::Status runIsolated(orm::Session& s, const std::function<base::Status(orm::Session&)>& fn) {
  if (!s.inTransaction()) return fn(s);
  return s.transaction(base::Context::background(), fn);
}

// The whole run on the session the lock gave: the legacy steps (or the
// warning), the schema synchronisation and the numbered migrations.
base::Status bringSchemaUpToDate(orm::Session& s, bool allowLegacy, const DDLLockBounds& bounds) {
  const base::Context ctx = base::Context::background();
  const std::vector<const orm::Table*> models = migratedModels();
  const std::vector<std::string> stepIndexes = migrationIndexNames();
  // Inside the pooler path's transaction no index can be built CONCURRENTLY.
  const DDLPlan ddl{orm::PlanOptions{s.inTransaction()}, ddlLockBound(bounds)};
  // One catalogue read answers the legacy checks, drives the schema
  // synchronisation and tells the numbered migrations which tables held rows
  // before this opening; it is read again only after a legacy step dropped
  // tables. It fails only when the synchronisation's own read would.
  auto snap = orm::catalogSnapshot(s, ctx, models, stepIndexes);
  if (!snap) return base::fail(snap.error());
  if (allowLegacy) {
    LegacyUpgrade upgrade = LegacyUpgrade::None;
    const bool legacy = isLegacySchema(*snap);
    // The upgrade rolls back and logs its own failure.
    (void)runIsolated(s, [&](orm::Session& inner) -> base::Status {
      upgrade = migrateLegacyIntIDs(inner, legacy, ddl.lock);
      return {};
    });
    if (upgrade == LegacyUpgrade::Upgraded) {
      snap = orm::catalogSnapshot(s, ctx, models, stepIndexes);
      if (!snap) return base::fail(snap.error());
    }
    // After a rolled-back upgrade the database stays as it was, the old
    // document-link table included. A drop that fails is passed over, and
    // the table stays as it is.
    if (upgrade != LegacyUpgrade::RolledBack) {
      bool dropped = false;
      (void)runIsolated(s, [&](orm::Session& inner) -> base::Status {
        auto outcome = migrateDocLinkToID(inner, *snap, ddl.lock);
        if (!outcome) return base::fail(outcome.error());
        dropped = *outcome;
        return {};
      });
      if (dropped) snap->columns.erase(std::string(kDocLinkTable));
    }
  } else if (isLegacySchema(*snap)) {
    warnLegacySchema();
  }
  // The models include the bookkeeping table, so the numbered migrations
  // need no synchronisation of their own here.
  if (auto st = orm::autoMigrate(s, ctx, models, *snap, {ddl.plan, ddl.lock}); !st) return st;
  if (auto st = runIsolated(s, [&](orm::Session& inner) { return applyPending(inner, schemaSteps(), *snap, ddl); });
      !st) {
    base::logf("[store] 版本化迁移失败: {}（下次启动重试）", st.error().message());
  }
  return {};
}

constexpr std::string_view kBackfillBalanceSQL =
    "UPDATE velmorax_tenant SET credit_balance_micro = COALESCE(\n"
    "\t\t\t(SELECT SUM(credits_micro) FROM velmorax_credit_ledger l WHERE l.tenant_id = "
    "velmorax_tenant.id), 0)\n"
    "\t\t\tWHERE credit_balance_micro IS NULL";

// An index step: fn plans from a catalogue read of its own.
migrationStep indexStep(std::int64_t id, std::string name, orm::IndexSpec wanted, const orm::Table& (*table)()) {
  auto fn = [wanted, table](orm::Session& s) -> base::Status {
    auto snap = orm::catalogSnapshot(s, base::Context::background(), {&table()}, {wanted.name});
    if (!snap) return base::fail(snap.error());
    return runStatements(s, orm::planIndex(wanted, *snap, orm::PlanOptions{s.inTransaction()}), {});
  };
  return {id, std::move(name), std::move(fn), std::move(wanted)};
}

}  // namespace

const std::vector<migrationStep>& schemaSteps() {
  static const std::vector<migrationStep> steps = {
      indexStep(1, "ledger_grant_ref_unique",
                {"idx_ledger_grant_ref", "velmorax_credit_ledger",
                 "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_grant_ref ON velmorax_credit_ledger "
                 "(kind, ref) WHERE kind = 'grant' AND ref <> ''"},
                &orm::tableOf<CreditLedger>),
      indexStep(2, "ledger_refund_ref_unique",
                {"idx_ledger_refund_ref", "velmorax_credit_ledger",
                 "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_refund_ref ON velmorax_credit_ledger "
                 "(kind, ref) WHERE kind = 'adjust' AND ref <> ''"},
                &orm::tableOf<CreditLedger>),
      {3, "backfill_null_tenant_balance", [](orm::Session& s) { return execStep(s, kBackfillBalanceSQL); }},
      indexStep(4, "user_wechat_openid_unique",
                {"idx_user_wechat_openid", "velmorax_user",
                 "CREATE UNIQUE INDEX IF NOT EXISTS idx_user_wechat_openid ON velmorax_user "
                 "(wechat_openid) WHERE wechat_openid <> ''"},
                &orm::tableOf<User>),
  };
  return steps;
}

std::string_view schemaStepStatement(std::int64_t id) {
  for (const migrationStep& step : schemaSteps()) {
    if (step.id != id) continue;
    if (step.index) return step.index->createSQL;
    if (id == 3) return kBackfillBalanceSQL;
  }
  return {};
}

std::vector<orm::PlannedDDL> plannedStatements(const migrationStep& step, const orm::CatalogSnapshot& snapshot,
                                               const orm::PlanOptions& options) {
  if (!step.index) return {};
  return orm::planIndex(*step.index, snapshot, options);
}

std::vector<std::string> migrationIndexNames() {
  std::vector<std::string> out;
  for (const migrationStep& step : schemaSteps()) {
    if (step.index) out.push_back(step.index->name);
  }
  return out;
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
  const base::Context ctx = base::Context::background();
  if (auto st = orm::autoMigrate(session, ctx, {&orm::tableOf<SchemaMigration>()}); !st) return st;
  auto snap = orm::catalogSnapshot(session, ctx, migratedModels(), migrationIndexNames());
  if (!snap) return base::fail(snap.error());
  return applyPending(session, steps, *snap, DDLPlan{orm::PlanOptions{session.inTransaction()}, {}});
}

base::Status runMigrations(orm::DB& database, bool allowLegacy, std::chrono::milliseconds lockBound,
                           const DDLLockBounds& ddlLock) {
  return withMigrationLock(
      database, [allowLegacy, ddlLock](orm::Session& s) { return bringSchemaUpToDate(s, allowLegacy, ddlLock); },
      lockBound);
}

}  // namespace store
