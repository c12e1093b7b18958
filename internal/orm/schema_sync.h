// Schema synchronisation: brings tables in line with their row types'
// metadata from one catalogue read and an in-memory diff, sending only the
// DDL that is missing or differs. The diff itself (planTable and the default
// spellings) is exposed for tests and for callers that want to see the DDL a
// synchronisation would send.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/orm/db.h"
#include "internal/orm/table.h"

namespace orm {

// What the catalogue says about one column / index.
struct CatalogColumn {
  std::string name;
  std::string type;  // format_type(atttypid, atttypmod)
  bool notNull = false;
  std::optional<std::string> defaultExpr;  // pg_get_expr(adbin, adrelid)
};
struct CatalogIndex {
  std::string name;
  std::string table;
  bool unique = false;
  std::vector<std::string> columns;
  std::string predicate;  // empty when not partial
  bool valid = true;      // pg_index.indisvalid: false after a failed concurrent build
};

// The catalogue of the current schema for a set of tables, as one schema
// synchronisation reads it: the columns of each table that exists (a table
// that is missing has no entry) and which of the tables' declared index names
// exist. Taken once, it can answer questions about those tables before the
// synchronisation that uses it.
struct CatalogSnapshot {
  std::map<std::string, std::vector<CatalogColumn>> columns;  // by table
  std::set<std::string> indexes;                              // valid ones
  // Names that an INVALID index holds (a concurrent build that failed): it
  // enforces nothing for reads and IF NOT EXISTS would skip it for ever, so a
  // plan drops it and builds again. Not in `indexes`.
  std::set<std::string> invalidIndexes;
  // The tables that hold rows as far as the catalogue (relpages, reltuples)
  // and the statistics (live and inserted tuples) know, read without a lock
  // on the table: an index built there could take a while.
  std::set<std::string> withRows;
  // The table's columns, or nullptr when the table does not exist.
  const std::vector<CatalogColumn>* table(const std::string& name) const {
    auto it = columns.find(name);
    return it == columns.end() ? nullptr : &it->second;
  }
  // The catalogue type of `column` of `table` (format_type), or "".
  std::string columnType(const std::string& name, const std::string& column) const;
};

// The one catalogue read of a synchronisation of `tables`; `moreIndexes`
// names further indexes to look up (those that numbered migrations build).
// Fails before reading for a table whose declaration failed (Table::built).
base::Result<CatalogSnapshot> catalogSnapshot(Session& s, const base::Context& ctx,
                                              const std::vector<const Table*>& tables,
                                              const std::vector<std::string>& moreIndexes = {});

// The catalogue of the current schema for the named tables.
base::Result<std::vector<std::pair<std::string, CatalogColumn>>> catalogColumns(Session& s, const base::Context& ctx,
                                                                                const std::vector<std::string>& tables);
base::Result<std::vector<CatalogIndex>> catalogIndexes(Session& s, const base::Context& ctx,
                                                       const std::vector<std::string>& tables);

// How pg_get_expr spells a declared DEFAULT on a column of `type`
// ("'active'" on varchar -> "'active'::character varying", "0" -> "0",
// "-1" -> "'-1'::integer"); none for no default or NULL.
std::optional<std::string> expectedServerDefault(const std::optional<std::string>& declared, const SqlType& type);
// A default as read from the catalogue; NULL and NULL::type count as none.
std::optional<std::string> normaliseServerDefault(const std::optional<std::string>& expr);

// One DDL statement of a plan.
struct PlannedDDL {
  std::string sql;
  std::string object;    // the table or index it is about
  bool creates = false;  // CREATE TABLE / CREATE INDEX (another runner may beat it)
  // CREATE / DROP INDEX CONCURRENTLY: runs outside any transaction block; a
  // build that fails leaves an INVALID index called `object` behind.
  bool concurrent = false;
};

// How the statements of a plan may run.
struct PlanOptions {
  // The statements run inside one transaction block (an opening behind a
  // pooler): CONCURRENTLY cannot run there, so every index is built plain.
  bool inTransaction = false;
};

// The statements that bring table `t` in line: `existing` holds its columns
// as the catalogue has them, or nullptr when the table does not exist;
// `existingIndexes` the index names of the current schema. An index of a
// table that exists and holds rows (`tableHasRows`) is built CONCURRENTLY
// (writes go on meanwhile) unless options.inTransaction; an index of an
// empty table, one the plan creates included, is built plain, which is
// instant there and cannot deadlock with another runner's build. A name in
// `invalidIndexes` is dropped first.
std::vector<PlannedDDL> planTable(const Table& t, const std::vector<CatalogColumn>* existing,
                                  const std::set<std::string>& existingIndexes, const PlanOptions& options = {},
                                  const std::set<std::string>& invalidIndexes = {}, bool tableHasRows = true);

// One index by itself, as a numbered migration builds it. createSQL reads
// "CREATE [UNIQUE] INDEX IF NOT EXISTS <name> ON <table> (...) [WHERE ...]".
struct IndexSpec {
  std::string name;
  std::string table;
  std::string createSQL;
};
// The statements that build `wanted` on the database as `snapshot` shows it:
// none when a valid index of that name exists; a DROP first when an invalid
// one holds the name; CONCURRENTLY (both) when the snapshot, taken at the
// opening's start, shows the table holding rows, unless
// options.inTransaction.
std::vector<PlannedDDL> planIndex(const IndexSpec& wanted, const CatalogSnapshot& snapshot,
                                  const PlanOptions& options = {});

// The bound on the table locks that DDL waits for. A statement that has to
// queue for a lock (ALTER TABLE's ACCESS EXCLUSIVE behind a long reader)
// makes every later query of that table queue behind it; with a bound each
// try gives up after lockTimeout (the server's lock_timeout, set on the
// statement's connection for that statement and reset afterwards) and is
// tried again after a backoff, until `budget` has passed since the first try.
// lockTimeout 0: no bound, one try.
struct LockBound {
  std::chrono::milliseconds lockTimeout{0};
  std::chrono::milliseconds budget{0};
  // The setting that sets lockTimeout, named in the error ("lock_timeout").
  std::string setting = "lock_timeout";
  // Told before each retry: the object, the retry's number (1, 2, ...) and
  // the wait before it.
  std::function<void(const std::string& object, int retry, std::chrono::milliseconds wait)> onRetry;
};
// The wait between two tries: as long as one try's lock wait at first, so
// that the queries that queued behind a try run before the next one, then
// doubled after each retry up to this.
inline constexpr std::chrono::milliseconds kLockRetryLongestWait{10'000};

// Sends one planned statement under `bound`. Inside a transaction block each
// try runs in a savepoint. A CREATE that another runner beat (23505, 42P07,
// 42710) counts as done once a re-check finds the object (an index only when
// valid); one that the server ended as a deadlock is tried again, up to 3
// times. A concurrent build that fails has its INVALID index dropped before
// it is tried again, and when it gives up (best effort, within the bound).
// When the budget runs out the error names the bound and its setting, and
// keeps the server's SQLSTATE (55P03).
base::Status execDDL(Session& s, const base::Context& ctx, const PlannedDDL& step, const LockBound& bound = {});

// What a synchronisation is told beyond its tables.
struct SyncOptions {
  PlanOptions plan;
  LockBound lock;
};

// Brings the tables of `tables` in line with their metadata: reads the
// catalogue of the current schema once for all of them, then creates
// missing tables and indexes, adds missing columns and alters columns whose
// type, nullability or default differ (never the primary key). Drops
// nothing but an INVALID index that it builds again (see planTable). An
// up-to-date schema costs one catalogue query and no DDL; each DDL statement
// runs under options.lock (execDDL).
// A CREATE that another runner beat (23505, 42P07, 42710) counts as done
// once a re-check finds the object. The first failing statement ends it. A
// table whose declaration failed (Table::built) ends it before any DDL.
base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables);
// The same from a snapshot taken before (catalogSnapshot of the same tables,
// or more), so that a caller that read the catalogue already does not read
// it again. The snapshot must still be true of the database.
base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables,
                         const CatalogSnapshot& snapshot, const SyncOptions& options = {});

// The statements of a synchronisation of `tables` from `snapshot`, in the
// order it sends them: planTable of each table in turn. Reads nothing.
std::vector<PlannedDDL> planSync(const std::vector<const Table*>& tables, const CatalogSnapshot& snapshot,
                                 const PlanOptions& options = {});

}  // namespace orm
