// The SQL of the mapper's statements, built from a Statement and its table's
// metadata: INSERT (with its conflict and RETURNING clauses), SELECT, UPDATE,
// and DELETE or the soft delete's UPDATE. Every value becomes a bound
// parameter; the conditions' own $n are renumbered as they are joined. A
// table with deleted_at gets the condition that its rows are live unless the
// statement asks for deleted rows too (a soft delete marks live rows only).
//
// Thread safety: plain functions of their arguments; nothing is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/db/conn.h"
#include "internal/orm/pg_time.h"
#include "internal/orm/statement.h"
#include "internal/orm/table.h"

namespace orm {

// A statement's SQL and its bound parameters ($1 is params[0]).
struct BuiltSQL {
  std::string sql;
  db::Params params;
  // INSERT: the columns its RETURNING reads back, in that order (none with
  // DO NOTHING: skipped rows return nothing, so rows could not be matched).
  std::vector<const Column*> returning;
};

// Shifts the $n placeholders of `sql` by `offset`, leaving quoted literals
// and identifiers alone.
std::string renumber(std::string_view sql, int offset);

// The INSERT of the statement's rows, as they are now: every declared
// column, except an auto-numbered key that every row leaves at 0; a zero
// value of a column with a default sends DEFAULT. Fails for a conflict
// clause that names a column the table lacks.
base::Result<BuiltSQL> insertSQL(const Statement& s);
// SELECT of the table's columns (count(*) for a count), with ORDER BY and
// LIMIT unless counting.
BuiltSQL selectSQL(const Statement& s);
// UPDATE ... SET the assignments, plus every column that updates its time
// automatically (set to `stamp`) unless assigned. Fails without assignments
// or for an unknown column.
base::Result<BuiltSQL> updateSQL(const Statement& s, Time stamp);
// The soft delete (deleted_at = `stamp` where live) on a table with
// deleted_at, else DELETE.
BuiltSQL deleteSQL(const Statement& s, Time stamp);

}  // namespace orm
