// Schema synchronisation: brings tables in line with their row types'
// metadata from one catalogue read and an in-memory diff, sending only the
// DDL that is missing or differs. The diff itself (planTable and the default
// spellings) is exposed for tests and for callers that want to see the DDL a
// synchronisation would send.
#pragma once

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
};

// The catalogue of the current schema for a set of tables, as one schema
// synchronisation reads it: the columns of each table that exists (a table
// that is missing has no entry) and which of the tables' declared index names
// exist. Taken once, it can answer questions about those tables before the
// synchronisation that uses it.
struct CatalogSnapshot {
  std::map<std::string, std::vector<CatalogColumn>> columns;  // by table
  std::set<std::string> indexes;
  // The table's columns, or nullptr when the table does not exist.
  const std::vector<CatalogColumn>* table(const std::string& name) const {
    auto it = columns.find(name);
    return it == columns.end() ? nullptr : &it->second;
  }
  // The catalogue type of `column` of `table` (format_type), or "".
  std::string columnType(const std::string& name, const std::string& column) const;
};

// Brings the tables of `tables` in line with their metadata: reads the
// catalogue of the current schema once for all of them, then creates
// missing tables and indexes, adds missing columns and alters columns whose
// type, nullability or default differ (never the primary key). Drops
// nothing. An up-to-date schema costs one catalogue query and no DDL.
// A CREATE that another runner beat (23505, 42P07, 42710) counts as done
// once a re-check finds the object. The first failing statement ends it.
base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables);
// The same from a snapshot taken before (catalogSnapshot of the same tables,
// or more), so that a caller that read the catalogue already does not read
// it again. The snapshot must still be true of the database.
base::Status autoMigrate(Session& s, const base::Context& ctx, const std::vector<const Table*>& tables,
                         const CatalogSnapshot& snapshot);
// The one catalogue read of a synchronisation of `tables`.
base::Result<CatalogSnapshot> catalogSnapshot(Session& s, const base::Context& ctx,
                                              const std::vector<const Table*>& tables);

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
};

// The statements that bring table `t` in line: `existing` holds its columns
// as the catalogue has them, or nullptr when the table does not exist;
// `existingIndexes` the index names of the current schema.
std::vector<PlannedDDL> planTable(const Table& t, const std::vector<CatalogColumn>* existing,
                                  const std::set<std::string>& existingIndexes);

// The statements of a synchronisation of `tables` from `snapshot`, in the
// order it sends them: planTable of each table in turn. Reads nothing.
std::vector<PlannedDDL> planSync(const std::vector<const Table*>& tables, const CatalogSnapshot& snapshot);

}  // namespace orm
