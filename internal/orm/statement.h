// One operation of the mapper on its way through a chain: what it is about
// (table, conditions, rows, assignments, conflict clause) and, once the
// mapper's own step has run, its outcome.
//
// Conditions are SQL text with their own parameters numbered from $1
// ("tenant_id = $1"); the mapper renumbers them when it joins them with AND.
// Column names in conditions and orderBy are written by the program, never
// taken from input; every value travels as a bound parameter.
//
// Thread safety: a Statement belongs to the thread that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/db/conn.h"
#include "internal/orm/table.h"

namespace orm {

// A WHERE condition: SQL text with parameters numbered from $1 within it.
struct Condition {
  std::string sql;
  std::vector<Value> params;
};
inline Condition cond(std::string sql, std::vector<Value> params = {}) {
  return Condition{std::move(sql), std::move(params)};
}

// One assignment of an UPDATE or of a conflict clause: column = value (bound)
// or column = expr (SQL text from the program, such as "NULL" or "now()").
struct Assignment {
  std::string column;
  Value value;
  std::optional<std::string> expr;
};
inline Assignment set(std::string column, Value value) { return Assignment{std::move(column), std::move(value), {}}; }
inline Assignment setExpr(std::string column, std::string expr) {
  return Assignment{std::move(column), std::nullopt, std::move(expr)};
}

// INSERT ... ON CONFLICT (columns) DO UPDATE SET c = excluded.c, ..., a = expr
// (or DO NOTHING).
struct OnConflict {
  std::vector<std::string> columns;        // the conflict target
  std::vector<std::string> updateColumns;  // taken from the proposed row
  std::vector<Assignment> assignments;     // further assignments
  bool doNothing = false;
};

// What a read, update or delete is about.
struct Query {
  std::vector<Condition> where;
  std::string orderBy;                // SQL text, e.g. "created_at DESC"
  std::optional<std::int64_t> limit;  // reads only
  bool withDeleted = false;           // also soft-deleted rows (no deleted_at condition)
  std::string alias;                  // FROM "table" AS "alias"; conditions qualify by it
};

enum class Op { Create, Query, Update, Delete };

class Session;

// Hooks read ctx and table, and may add conditions (addWhere), change rows,
// or stop the statement (addError).
class Statement {
 public:
  Op op = Op::Query;
  base::Context ctx = base::Context::background();
  const Table* table = nullptr;  // the row type's metadata
  std::string tableName;         // the table as addressed
  std::string alias;             // empty: none
  std::vector<Condition> where;  // the caller's and the hooks' conditions, joined with AND
  bool withDeleted = false;
  bool count = false;  // a query that counts rows instead of reading them
  std::string orderBy;
  std::optional<std::int64_t> limit;
  std::vector<void*> rows;               // create: the rows (of table's row type)
  std::vector<Assignment> assignments;   // update
  std::optional<OnConflict> onConflict;  // create
  Session* session = nullptr;            // the session that runs it (the mapper's steps send through it)

  // Results, set by the mapper's step.
  std::optional<base::Error> error;
  std::int64_t rowsAffected = 0;
  db::Result result;  // query: the rows read; count: one row with the count
  std::string sql;    // the SQL that was sent

  // The name that qualifies columns: the alias, or else the table name.
  const std::string& qualifier() const { return alias.empty() ? tableName : alias; }
  // Adds a condition (parameters numbered from $1 within `sql`).
  void addWhere(std::string sql, std::vector<Value> params = {}) {
    where.push_back(Condition{std::move(sql), std::move(params)});
  }
  // Records the first error; the chain stops after the current callback.
  void addError(base::Error e) {
    if (!error) error = std::move(e);
  }
};

}  // namespace orm
