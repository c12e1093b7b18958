// Schema synchronisation: one catalogue read for all tables, a diff in
// memory, and only the DDL that is missing or differs.
#include "internal/orm/schema_sync.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace orm {

namespace {

// Columns of the named tables in the current schema (relname set), then the
// names of the indexes of the current schema that are among $2 (relname NULL;
// index names are unique per schema, whichever table they belong to), then
// the named tables that hold rows as far as the catalogue and the statistics
// know (attname NULL, 'rows'); nothing here takes a lock on a table. What
// the diff needs, in one statement that stays cheap on a fresh backend: the
// catalogue tables only, names compared as `name` so that the lookups can use
// the catalogue's own indexes, and pg_get_expr only for the columns that have
// a default (atthasdef) instead of a join with pg_attrdef.
constexpr const char* kSyncCatalogSQL =
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "CASE WHEN a.atthasdef THEN (SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_catalog.pg_attrdef d "
    "WHERE d.adrelid = a.attrelid AND d.adnum = a.attnum) END "
    "FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema()) "
    "AND c.relkind IN ('r', 'p') AND c.relname = ANY($1::name[]) "
    "UNION ALL "
    "SELECT NULL, c.relname, (SELECT (NOT x.indisvalid)::text FROM pg_catalog.pg_index x "
    "WHERE x.indexrelid = c.oid), NULL, NULL FROM pg_catalog.pg_class c "
    "WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema()) "
    "AND c.relkind IN ('i', 'I') AND c.relname = ANY($2::name[]) "
    "UNION ALL "
    "SELECT c.relname, NULL, 'rows', NULL, NULL FROM pg_catalog.pg_class c "
    "WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema()) "
    "AND c.relkind = 'r' AND c.relname = ANY($1::name[]) AND (c.relpages > 0 OR c.reltuples > 0 "
    "OR pg_catalog.pg_stat_get_live_tuples(c.oid) > 0 OR pg_catalog.pg_stat_get_tuples_inserted(c.oid) > 0)";

// The indexes of the named tables with their columns and predicates.
constexpr const char* kIndexCatalogSQL =
    "SELECT 'i', t.relname, i.relname, "
    "(SELECT string_agg(ca.attname, ',' ORDER BY k.ord) FROM unnest(x.indkey::int2[]) WITH ORDINALITY AS k(attnum, "
    "ord) "
    "JOIN pg_catalog.pg_attribute ca ON ca.attrelid = x.indrelid AND ca.attnum = k.attnum), "
    "x.indisunique::text, pg_get_expr(x.indpred, x.indrelid), 0 "
    "FROM pg_catalog.pg_index x "
    "JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid "
    "JOIN pg_catalog.pg_class t ON t.oid = x.indrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = i.relnamespace "
    "WHERE n.nspname = current_schema() AND t.relname = ANY($1::text[]) "
    "ORDER BY 2, 3";

// The object exists in the current schema (an index only when valid).
constexpr const char* kExistsSQL =
    "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_index x ON x.indexrelid = c.oid "
    "WHERE n.nspname = current_schema() AND c.relname = $1 AND coalesce(x.indisvalid, true)";

// An INVALID index of that name in the current schema.
constexpr const char* kInvalidIndexSQL =
    "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_index x ON x.indexrelid = c.oid "
    "WHERE n.nspname = current_schema() AND c.relname = $1 AND NOT x.indisvalid";

std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "}";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool isQuotedLiteral(const std::string& s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\'') {
      if (i + 2 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return false;
    }
  }
  return true;
}

bool isInteger(const std::string& s) {
  size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  return std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isDecimal(const std::string& s) {
  size_t i = s[0] == '-' ? 1 : 0;
  bool dot = false, digit = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot)
      dot = true;
    else if (s[i] >= '0' && s[i] <= '9')
      digit = true;
    else
      return false;
  }
  return dot && digit;
}

// The type name in a cast, as pg_get_expr writes it (no length).
std::string castName(const SqlType& t) {
  switch (t.kind) {
    case SqlKind::Varchar: return "character varying";
    default: return t.serverSpelling();
  }
}

}  // namespace

std::optional<std::string> normaliseServerDefault(const std::optional<std::string>& expr) {
  if (!expr) return std::nullopt;
  std::string e = trim(*expr);
  if (e.empty() || e == "NULL" || e.rfind("NULL::", 0) == 0) return std::nullopt;
  return e;
}

std::optional<std::string> expectedServerDefault(const std::optional<std::string>& declared, const SqlType& type) {
  if (!declared) return std::nullopt;
  std::string d = trim(*declared);
  if (d.empty() || lower(d) == "null") return std::nullopt;
  if (type.kind == SqlKind::Boolean) {
    std::string v = lower(isQuotedLiteral(d) ? d.substr(1, d.size() - 2) : d);
    if (v == "true" || v == "t" || v == "yes" || v == "on" || v == "1") return std::string("true");
    if (v == "false" || v == "f" || v == "no" || v == "off" || v == "0") return std::string("false");
    return d;
  }
  if (isQuotedLiteral(d)) return d + "::" + castName(type);
  if (isInteger(d)) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    bool int4 = ec == std::errc() && p == d.data() + d.size() && v >= std::numeric_limits<std::int32_t>::min() &&
                v <= std::numeric_limits<std::int32_t>::max();
    // A negative constant keeps its own type in quotes; a positive one that
    // fits in integer is written bare; a larger one is folded into the
    // column's integer type.
    if (d[0] == '-') return fmt::format("'{}'::{}", d, int4 ? "integer" : "bigint");
    if (int4) return d;
    if (type.kind == SqlKind::Bigint) return fmt::format("'{}'::bigint", d);
    return d;
  }
  if (isDecimal(d)) {
    if (d[0] == '-') return fmt::format("'{}'::numeric", d);
    return d;
  }
  return d;
}

namespace {

std::string columnDDL(const Column& c) {
  std::string s = quoteIdent(c.name) + " " + c.type.ddl();
  if (c.defaultSQL && expectedServerDefault(c.defaultSQL, c.type)) s += " DEFAULT " + *c.defaultSQL;
  if (c.notNull && !c.primaryKey) s += " NOT NULL";
  return s;
}

std::string createTableSQL(const Table& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoteIdent(t.name()) + " (";
  for (const Column& c : t.columns()) sql += columnDDL(c) + ", ";
  if (const Column* pk = t.primaryKey()) {
    sql += "PRIMARY KEY (" + quoteIdent(pk->name) + "))";
  } else {
    sql.resize(sql.size() - 2);
    sql += ")";
  }
  return sql;
}

// The ALTER TABLE actions that bring the declared column `c` in line with
// the catalogue's `have` (nullptr: the column is missing).
void columnActions(const Column& c, const CatalogColumn* have, std::vector<std::string>& actions) {
  if (have == nullptr) {
    actions.push_back("ADD COLUMN IF NOT EXISTS " + columnDDL(c));
    return;
  }
  if (c.primaryKey) return;  // the key column is never altered
  const std::string col = quoteIdent(c.name);
  if (have->type != c.type.serverSpelling()) actions.push_back("ALTER COLUMN " + col + " TYPE " + c.type.ddl());
  if (have->notNull != c.notNull)
    actions.push_back("ALTER COLUMN " + col + (c.notNull ? " SET NOT NULL" : " DROP NOT NULL"));
  auto want = expectedServerDefault(c.defaultSQL, c.type);
  auto current = normaliseServerDefault(have->defaultExpr);
  if (want != current) {
    actions.push_back(want ? "ALTER COLUMN " + col + " SET DEFAULT " + *c.defaultSQL
                           : "ALTER COLUMN " + col + " DROP DEFAULT");
  }
}

// One ALTER TABLE with every action the existing table needs, or "".
std::string alterTableSQL(const Table& t, const std::vector<CatalogColumn>& existing) {
  std::vector<std::string> actions;
  for (const Column& c : t.columns()) {
    auto it = std::find_if(existing.begin(), existing.end(), [&](const CatalogColumn& e) { return e.name == c.name; });
    columnActions(c, it == existing.end() ? nullptr : &*it, actions);
  }
  if (actions.empty()) return "";
  std::string sql = "ALTER TABLE " + quoteIdent(t.name()) + " ";
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) sql += ", ";
    sql += actions[i];
  }
  return sql;
}

std::string createIndexSQL(const Table& t, const Index& idx) {
  std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                    quoteIdent(idx.name) + " ON " + quoteIdent(t.name()) + " (";
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    if (i) sql += ",";
    sql += quoteIdent(idx.columns[i]);
  }
  return sql + ")";
}

}  // namespace

namespace {

// "CREATE [UNIQUE] INDEX ..." as "CREATE [UNIQUE] INDEX CONCURRENTLY ...".
std::string concurrentForm(const std::string& createSQL) {
  constexpr std::string_view kIndex = "INDEX ";
  const size_t at = createSQL.find(kIndex);
  if (at == std::string::npos) return createSQL;
  std::string out = createSQL;
  out.insert(at + kIndex.size(), "CONCURRENTLY ");
  return out;
}

void planIndexBuild(const std::string& name, const std::string& createSQL, bool tableHasRows, bool invalid,
                    const PlanOptions& options, std::vector<PlannedDDL>& out) {
  const bool concurrent = tableHasRows && !options.inTransaction;
  if (invalid) {
    out.push_back({std::string("DROP INDEX ") + (concurrent ? "CONCURRENTLY " : "") + "IF EXISTS " + quoteIdent(name),
                   name, false, concurrent});
  }
  out.push_back({concurrent ? concurrentForm(createSQL) : createSQL, name, true, concurrent});
}

}  // namespace

std::vector<PlannedDDL> planTable(const Table& t, const std::vector<CatalogColumn>* existing,
                                  const std::set<std::string>& existingIndexes, const PlanOptions& options,
                                  const std::set<std::string>& invalidIndexes, bool tableHasRows) {
  std::vector<PlannedDDL> out;
  if (!existing) {
    out.push_back({createTableSQL(t), t.name(), true});
  } else if (std::string sql = alterTableSQL(t, *existing); !sql.empty()) {
    out.push_back({std::move(sql), t.name(), false});
  }
  for (const Index& idx : t.indexes()) {
    if (existing && existingIndexes.count(idx.name)) continue;
    planIndexBuild(idx.name, createIndexSQL(t, idx), existing != nullptr && tableHasRows,
                   existing != nullptr && invalidIndexes.count(idx.name) != 0, options, out);
  }
  return out;
}

std::vector<PlannedDDL> planIndex(const IndexSpec& wanted, const CatalogSnapshot& snapshot,
                                  const PlanOptions& options) {
  std::vector<PlannedDDL> out;
  if (snapshot.indexes.count(wanted.name)) return out;
  planIndexBuild(wanted.name, wanted.createSQL, snapshot.withRows.count(wanted.table) != 0,
                 snapshot.invalidIndexes.count(wanted.name) != 0, options, out);
  return out;
}

std::vector<PlannedDDL> planSync(const std::vector<const Table*>& tables, const CatalogSnapshot& snapshot,
                                 const PlanOptions& options) {
  std::vector<PlannedDDL> out;
  for (const Table* t : tables) {
    for (PlannedDDL& step : planTable(*t, snapshot.table(t->name()), snapshot.indexes, options, snapshot.invalidIndexes,
                                      snapshot.withRows.count(t->name()) != 0)) {
      out.push_back(std::move(step));
    }
  }
  return out;
}

namespace {
struct Catalog {
  std::map<std::string, std::vector<CatalogColumn>> columns;  // by table
  std::vector<CatalogIndex> indexes;
  std::set<std::string> withRows;
};

bool truthy(const db::Value& v) { return v && (*v == "true" || *v == "t"); }

base::Result<Catalog> readCatalog(Session& s, const base::Context& ctx, const std::vector<std::string>& tables,
                                  const std::vector<std::string>* indexNames) {
  auto r = indexNames ? s.exec(ctx, kSyncCatalogSQL, {textArray(tables), textArray(*indexNames)})
                      : s.exec(ctx, kIndexCatalogSQL, {textArray(tables)});
  if (!r) return base::fail(r.error());
  Catalog cat;
  if (indexNames) {
    // Column rows carry their table; index rows have none.
    for (const db::Row& row : r->rows) {
      if (row.size() >= 5 && row[0] && !row[1]) {
        cat.withRows.insert(*row[0]);
        continue;
      }
      if (row.size() < 5 || !row[1]) continue;
      if (row[0]) {
        cat.columns[*row[0]].push_back(CatalogColumn{*row[1], row[2].value_or(""), truthy(row[3]), row[4]});
      } else {
        CatalogIndex idx;
        idx.name = *row[1];
        idx.valid = !truthy(row[2]);
        cat.indexes.push_back(std::move(idx));
      }
    }
    return cat;
  }
  for (const db::Row& row : r->rows) {
    if (row.size() < 7 || !row[1] || !row[2]) continue;
    CatalogIndex idx;
    idx.table = *row[1];
    idx.name = *row[2];
    std::string cols = row[3].value_or("");
    size_t start = 0;
    while (!cols.empty() && start <= cols.size()) {
      size_t comma = cols.find(',', start);
      if (comma == std::string::npos) comma = cols.size();
      idx.columns.push_back(cols.substr(start, comma - start));
      start = comma + 1;
    }
    idx.unique = truthy(row[4]);
    idx.predicate = row[5].value_or("");
    cat.indexes.push_back(std::move(idx));
  }
  return cat;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, CatalogColumn>>> catalogColumns(
    Session& s, const base::Context& ctx, const std::vector<std::string>& tables) {
  const std::vector<std::string> noIndexes;
  auto cat = readCatalog(s, ctx, tables, &noIndexes);
  if (!cat) return base::fail(cat.error());
  std::vector<std::pair<std::string, CatalogColumn>> out;
  for (auto& [table, cols] : cat->columns) {
    for (auto& c : cols) out.emplace_back(table, c);
  }
  return out;
}

base::Result<std::vector<CatalogIndex>> catalogIndexes(Session& s, const base::Context& ctx,
                                                       const std::vector<std::string>& tables) {
  auto cat = readCatalog(s, ctx, tables, nullptr);
  if (!cat) return base::fail(cat.error());
  return std::move(cat->indexes);
}

std::string CatalogSnapshot::columnType(const std::string& name, const std::string& column) const {
  if (const auto* cols = table(name)) {
    for (const CatalogColumn& c : *cols) {
      if (c.name == column) return c.type;
    }
  }
  return "";
}

namespace {

// The first table that was declared wrongly refuses the synchronisation.
base::Status allBuilt(const std::vector<const Table*>& tables) {
  for (const Table* t : tables) {
    if (auto st = t->built(); !st) return st;
  }
  return {};
}

}  // namespace

base::Result<CatalogSnapshot> catalogSnapshot(Session& s, const base::Context& ctx,
                                              const std::vector<const Table*>& tables,
                                              const std::vector<std::string>& moreIndexes) {
  if (auto st = allBuilt(tables); !st) return base::fail(st.error());
  std::vector<std::string> names, indexNames = moreIndexes;
  for (const Table* t : tables) {
    names.push_back(t->name());
    for (const Index& i : t->indexes()) indexNames.push_back(i.name);
  }
  auto cat = readCatalog(s, ctx, names, &indexNames);
  if (!cat) return base::fail(cat.error());
  CatalogSnapshot snap;
  snap.columns = std::move(cat->columns);
  snap.withRows = std::move(cat->withRows);
  for (const CatalogIndex& i : cat->indexes) (i.valid ? snap.indexes : snap.invalidIndexes).insert(i.name);
  return snap;
}

base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables) {
  auto snap = catalogSnapshot(s, ctx, tables);
  if (!snap) return base::fail(snap.error());
  return autoMigrate(s, ctx, tables, *snap);
}

namespace {

bool exists(Session& s, const base::Context& ctx, const char* sql, const std::string& object) {
  auto r = s.send(ctx, sql, {object});
  return r && r->scalar().value_or("0") != "0";
}

// One try of `sql`, with lock_timeout set on its connection for it alone:
// in a savepoint inside a transaction block (whose rollback also undoes the
// setting), else on a connection pinned for the try.
base::Status tryOnce(Session& s, const base::Context& ctx, const std::string& sql,
                     std::chrono::milliseconds lockTimeout) {
  const auto run = [&](Session& p) -> base::Status {
    if (lockTimeout.count() > 0) {
      if (auto r = p.send(ctx, fmt::format("SET lock_timeout = {}", lockTimeout.count()), {}); !r) {
        return base::fail(r.error());
      }
    }
    auto r = p.send(ctx, sql, {});
    if (lockTimeout.count() > 0 && (r || !p.inTransaction())) (void)p.send(ctx, "RESET lock_timeout", {});
    if (!r) return base::fail(r.error());
    return {};
  };
  if (lockTimeout.count() <= 0) return run(s);
  if (s.inTransaction()) return s.transaction(ctx, run);
  return s.withConn(ctx, run);
}

std::string showDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

constexpr const char* kLockNotAvailable = "55P03";
constexpr const char* kDeadlockDetected = "40P01";
constexpr int kDeadlockRetries = 3;

}  // namespace

base::Status execDDL(Session& s, const base::Context& ctx, const PlannedDDL& step, const LockBound& bound) {
  const bool cleanUp = step.concurrent && step.creates;
  const std::string dropInvalid = "DROP INDEX CONCURRENTLY IF EXISTS " + quoteIdent(step.object);
  const auto start = std::chrono::steady_clock::now();
  auto wait = std::min(bound.lockTimeout, kLockRetryLongestWait);
  int deadlocks = 0;
  for (int retry = 0;; ++retry) {
    base::Status st = {};
    // A failed concurrent build of an earlier try left its index INVALID,
    // which IF NOT EXISTS would take for done.
    if (cleanUp && retry > 0 && exists(s, ctx, kInvalidIndexSQL, step.object)) {
      st = tryOnce(s, ctx, dropInvalid, bound.lockTimeout);
    }
    if (st) st = tryOnce(s, ctx, step.sql, bound.lockTimeout);
    if (st) return {};
    const std::string code = st.error().findCode();
    if (step.creates && (code == "23505" || code == "42P07" || code == "42710") &&
        exists(s, ctx, kExistsSQL, step.object)) {
      return {};
    }
    // Runners without the migration lock building the same index at once,
    // one concurrently (which waits for the other's snapshot) and one plainly
    // (which waits for the first's lock): the server ends one of them, which
    // tries again once the other is through.
    if ((step.creates || step.concurrent) && code == kDeadlockDetected && ++deadlocks <= kDeadlockRetries) continue;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool lockWait = code == kLockNotAvailable && bound.lockTimeout.count() > 0;
    if (lockWait && elapsed + wait < bound.budget && !ctx.done()) {
      if (bound.onRetry) bound.onRetry(step.object, retry + 1, wait);
      if (ctx.waitUntil(std::chrono::steady_clock::now() + wait)) return base::fail(ctx.err().value_or(st.error()));
      wait = std::min(wait * 2, kLockRetryLongestWait);
      continue;
    }
    // Leave no INVALID index behind: a unique one would still refuse writes.
    if (cleanUp && exists(s, ctx, kInvalidIndexSQL, step.object)) (void)tryOnce(s, ctx, dropInvalid, bound.lockTimeout);
    if (!lockWait) return st;
    return base::fail(base::Error::wrap(
        fmt::format("{} waited for its lock longer than {} ({}) on each of {} tries within {}: ", step.object,
                    bound.setting, showDuration(bound.lockTimeout), retry + 1, showDuration(bound.budget)),
        st.error()));
  }
}

base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables,
                         const CatalogSnapshot& snapshot, const SyncOptions& options) {
  if (auto st = allBuilt(tables); !st) return st;
  // The plan that a dry run shows is this one, statement for statement.
  for (const PlannedDDL& step : planSync(tables, snapshot, options.plan)) {
    if (auto st = execDDL(s, ctx, step, options.lock); !st) return st;
  }
  return {};
}

}  // namespace orm
