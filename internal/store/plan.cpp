/*
 * Works out what an opening would do to a database by reading the catalogue and counting rows in
 * one transaction. The parts share one catalogue snapshot and fill one OpeningPlan. The order
 * matters: the legacy part removes the tables it would drop from the snapshot, so that the
 * synchronisation and migration parts that follow see the schema as it would stand after the
 * upgrade. The first error ends the transaction and is returned in place of a partly filled plan.
 */
#include "internal/store/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/migration_lock.h"
#include "internal/store/model.h"
#include "internal/store/setting.h"

namespace store {
namespace {

// The pending numbered migrations that build a unique index: what data makes
// them fail (rows sharing the indexed values within the predicate).
struct UniqueCheck {
  // Matched against the id of the schema step.
  std::int64_t id;
  const char* index;
  const char* table;
  std::vector<const char*> columns;
  // Pasted into the counting query as SQL text, so it has to stay a constant of this table and
  // never come from input.
  const char* predicate;
};
const UniqueCheck kUniqueChecks[] = {
    {1, "idx_ledger_grant_ref", "velmorax_credit_ledger", {"kind", "ref"}, "kind = 'grant' AND ref <> ''"},
    {2, "idx_ledger_refund_ref", "velmorax_credit_ledger", {"kind", "ref"}, "kind = 'adjust' AND ref <> ''"},
    {4, "idx_user_wechat_openid", "velmorax_user", {"wechat_openid"}, "wechat_openid <> ''"},
};
constexpr std::int64_t kBackfillStep = 3;

// False for a missing table as well as for a missing column, so callers can use it as the one test
// before they name the column in SQL.
bool hasColumn(const orm::CatalogSnapshot& snap, const std::string& table, std::string_view column) {
  const auto* cols = snap.table(table);
  return cols != nullptr &&
         std::any_of(cols->begin(), cols->end(), [&](const orm::CatalogColumn& c) { return c.name == column; });
}

// Runs a query whose single value is a number and parses its text. A result without a value counts
// as 0.
base::Result<std::int64_t> countOf(orm::Session& s, const base::Context& ctx, const std::string& sql,
                                   const db::Params& params = {}) {
  auto r = s.exec(ctx, sql, params);
  if (!r) return base::fail(r.error());
  const std::string v = r->scalar().value_or("0");
  try {
    return std::stoll(v);
  } catch (const std::exception&) {
    // std::stoll throws on text that is no number or does not fit; the caller gets an error result
    // instead of an exception.
    return base::fail("not a count: " + v);
  }
}

base::Result<std::int64_t> rowsOf(orm::Session& s, const base::Context& ctx, std::string_view table) {
  return countOf(s, ctx, "SELECT count(*) FROM " + orm::quoteIdent(table));
}

// The readers below run inside the read-only transaction; a check that could
// fail on an odd legacy shape runs in a savepoint so that the rest can go on.
base::Status legacyPart(orm::Session& s, const base::Context& ctx, bool allowLegacy, orm::CatalogSnapshot& snap,
                        OpeningPlan& plan) {
  // Both flags are filled before the early return, so a plan can report a legacy schema whose
  // upgrade is not enabled.
  plan.legacy.legacy = isLegacySchema(snap);
  plan.legacy.allowed = allowLegacy;
  if (!allowLegacy) return {};
  if (plan.legacy.legacy) {
    for (std::string_view table : legacyUpgradeTables()) {
      // An absent table has nothing to drop, and counting its rows would fail the whole plan.
      if (snap.table(std::string(table)) == nullptr) continue;
      auto n = rowsOf(s, ctx, table);
      if (!n) return base::fail(n.error());
      plan.legacy.drops.push_back({std::string(table), *n});
      if (table == LLMModel::TableName()) plan.legacy.modelRowsKept = *n;
      // The run reads the catalogue again after the upgrade: the table is
      // gone, and the synchronisation creates it empty.
      snap.columns.erase(std::string(table));
      snap.withRows.erase(std::string(table));
    }
    // The null column list stands for a table that does not exist, as in the snapshot lookup, so
    // this plans velmorax_model from nothing.
    plan.legacy.rebuild = orm::planTable(orm::tableOf<LLMModel>(), nullptr, {});
    return {};
  }
  const std::string docLink(kDocLinkTable);
  // Reached just for a schema that is not legacy: the legacy branch has already returned.
  if (snap.table(docLink) != nullptr && !hasColumn(snap, docLink, "from_id")) {
    auto n = rowsOf(s, ctx, docLink);
    if (!n) return base::fail(n.error());
    plan.legacy.docLinkDrop = TableRows{docLink, *n};
    // Without its entry the table looks missing to planSync, which then plans its creation.
    snap.columns.erase(docLink);
    snap.withRows.erase(docLink);
  }
  return {};
}

base::Status migrationsPart(orm::Session& s, const base::Context& ctx, const orm::CatalogSnapshot& snap,
                            const orm::PlanOptions& options, OpeningPlan& plan) {
  std::vector<std::string> applied;
  const std::string bookkeeping(SchemaMigration::TableName());
  // Without a bookkeeping table, applied stays empty and each step counts as pending.
  if (snap.table(bookkeeping) != nullptr) {
    auto r = s.exec(ctx, "SELECT id::text FROM " + orm::quoteIdent(bookkeeping));
    if (!r) return base::fail(r.error());
    for (const auto& row : r->rows) {
      if (!row.empty() && row[0]) applied.push_back(*row[0]);
    }
  }
  bool failsBefore = false;
  for (const migrationStep& step : schemaSteps()) {
    if (std::find(applied.begin(), applied.end(), std::to_string(step.id)) != applied.end()) continue;
    PendingMigration m;
    m.id = step.id;
    m.name = step.name;
    // An index step is planned against the snapshot and may need no statement; the other steps
    // have one fixed statement.
    if (step.index) {
      for (const orm::PlannedDDL& ddl : plannedStatements(step, snap, options)) m.statements.push_back(ddl.sql);
    } else {
      m.statements.emplace_back(schemaStepStatement(step.id));
    }
    // Set from the earlier steps before this one is judged. If step 1 has duplicates, step 1
    // itself is not blocked, but the pending steps after it are.
    m.blocked = failsBefore;
    for (const UniqueCheck& u : kUniqueChecks) {
      if (u.id != step.id) continue;
      std::string cols;
      for (const char* c : u.columns) cols += (cols.empty() ? "" : ", ") + std::string(c);
      m.uniqueOn = fmt::format("{} ({}) WHERE {}", u.table, cols, u.predicate);
      // The index may be there already (its number without a row): then
      // IF NOT EXISTS makes the statement succeed whatever the data.
      auto exists = countOf(s, ctx,
                            "SELECT count(*) FROM pg_catalog.pg_class WHERE relname = $1 AND relnamespace = "
                            "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema())",
                            {std::string(u.index)});
      if (!exists) return base::fail(exists.error());
      // The query below names these columns and would fail the plan if one were missing. Tables
      // removed by the legacy part count as missing too, and duplicateGroups then stays 0.
      const bool columnsThere =
          std::all_of(u.columns.begin(), u.columns.end(), [&](const char* c) { return hasColumn(snap, u.table, c); });
      if (*exists == 0 && columnsThere) {
        // Counts groups, not rows: three grants with ref 'A' and two with ref 'B' give 2. Grants
        // with an empty ref are outside the predicate and do not count.
        auto groups = countOf(s, ctx,
                              fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} WHERE {} GROUP BY {} HAVING "
                                          "count(*) > 1) AS duplicates",
                                          u.table, u.predicate, cols));
        if (!groups) return base::fail(groups.error());
        m.duplicateGroups = *groups;
      }
    }
    // Without the column rowsChanged stays unset, which differs from a known count of 0.
    if (step.id == kBackfillStep && hasColumn(snap, "velmorax_tenant", "credit_balance_micro")) {
      auto n = countOf(s, ctx, "SELECT count(*) FROM velmorax_tenant WHERE credit_balance_micro IS NULL");
      if (!n) return base::fail(n.error());
      m.rowsChanged = *n;
    }
    if (m.duplicateGroups > 0) failsBefore = true;
    plan.migrations.push_back(std::move(m));
  }
  return {};
}

base::Status settingPart(orm::Session& s, const base::Context& ctx, const orm::CatalogSnapshot& snap,
                         std::string_view key, OpeningPlan& plan) {
  const std::string table(Setting::TableName());
  // A settings table that is missing or lacks these columns leaves plan.setting empty; that is not
  // an error.
  if (!hasColumn(snap, table, "key") || !hasColumn(snap, table, "value")) return {};
  // A table without deleted_at cannot mark a row as deleted, so the constant false keeps the
  // result at two columns.
  const std::string deleted = hasColumn(snap, table, "deleted_at") ? "deleted_at IS NOT NULL" : "false";
  auto r =
      s.exec(ctx, "SELECT value, " + deleted + " FROM velmorax_setting WHERE key = $1 LIMIT 1", {std::string(key)});
  if (!r) return base::fail(r.error());
  if (r->rows.empty() || r->rows[0].size() < 2) return {};
  const auto& row = r->rows[0];
  // The boolean arrives as text, 't' for true. A NULL value is reported as an empty string.
  plan.setting = StoredSetting{row[0].value_or(""), row[1] == db::Value("t")};
  return {};
}

base::Status lockPart(orm::Session& s, const base::Context& ctx, OpeningPlan& plan) {
  // A bigint advisory key is classid (high half), objid (low half), objsubid 1.
  const auto high = static_cast<std::uint64_t>(kMigrationLockKey) >> 32;
  // The unsigned conversion keeps both halves within 0 to 4294967295 even for a negative key, as
  // the casts to oid need. A key of 20260721 gives high 0 and low 20260721.
  const auto low = static_cast<std::uint64_t>(kMigrationLockKey) & 0xffffffffU;
  // pg_locks covers the whole server, hence the database condition; granted leaves out sessions
  // that are still waiting for the lock.
  auto r = s.exec(ctx,
                  "SELECT pid::text FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND granted"
                  " AND database = (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database())"
                  " AND classid = $1::oid AND objid = $2::oid AND objsubid = 1 ORDER BY pid",
                  {std::to_string(high), std::to_string(low)});
  if (!r) return base::fail(r.error());
  for (const auto& row : r->rows) {
    if (!row.empty() && row[0]) plan.migrationLockHolders.push_back(*row[0]);
  }
  return {};
}

}  // namespace

base::Result<OpeningPlan> planOpening(orm::DB& database, bool allowLegacy, std::string_view settingKey) {
  const base::Context ctx = base::Context::background();
  const std::vector<const orm::Table*> models = migratedModels();
  OpeningPlan plan;
  if (!database.pool()) return base::fail("orm: no connection pool");
  auto conn = database.pool()->acquire(ctx);
  if (!conn) return base::fail(conn.error());
  // Behind a pooler a run is one transaction, where no index is built
  // CONCURRENTLY: the plan follows the same rule as the run.
  const orm::PlanOptions options{(*conn)->viaPooler()};
  // Binds the session to the acquired connection, the same one whose pooler state set the options.
  orm::Session pinned = database.onConn(*conn);
  auto st = [&] {
    return pinned.transaction(ctx, [&](orm::Session& tx) -> base::Status {
      // Has to come first: PostgreSQL refuses to change the isolation level once a query has run
      // in the transaction. READ ONLY makes the server reject writes to the tables.
      if (auto r = tx.exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !r) {
        return base::fail(r.error());
      }
      if (auto s = lockPart(tx, ctx, plan); !s) return s;
      auto snap = orm::catalogSnapshot(tx, ctx, models, migrationIndexNames());
      if (!snap) return base::fail(snap.error());
      // Changes the snapshot in place, so it must run before planSync and migrationsPart.
      if (auto s = legacyPart(tx, ctx, allowLegacy, *snap, plan); !s) return s;
      // After an upgrade the runner reads the catalogue again: velmorax_model
      // is then in its declared shape and the dropped tables are missing.
      std::vector<const orm::Table*> synced = models;
      if (plan.legacy.upgrades()) {
        // legacy.rebuild already holds the statements for this table; left in the list, it would
        // be planned a second time.
        synced.erase(std::remove(synced.begin(), synced.end(), &orm::tableOf<LLMModel>()), synced.end());
      }
      plan.sync = orm::planSync(synced, *snap, options);
      if (auto s = migrationsPart(tx, ctx, *snap, options, plan); !s) return s;
      return settingPart(tx, ctx, *snap, settingKey, plan);
    });
  }();
  if (!st) return base::fail(st.error());
  return plan;
}

}  // namespace store
