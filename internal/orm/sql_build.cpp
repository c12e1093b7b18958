/*
 * Builds the text of a statement clause by clause while collecting its values in one parameter
 * list. A bound value is numbered by its position in that list, and a condition's own numbers are
 * shifted past whatever is already there, so text and list have to grow together. Column names in
 * assignments and conflict clauses are checked against the table's metadata, and a miss ends the
 * build with an error. For an INSERT, the list of columns to read back passes through several
 * helpers before RETURNING is written from it.
 */
#include "internal/orm/sql_build.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/orm/field_codec.h"
#include "internal/orm/naming.h"

namespace orm {

// Copies the text in one pass and rewrites only the placeholders. With offset 3, "a = $1 AND d$1 =
// $10" becomes "a = $4 AND d$1 = $13".
std::string renumber(std::string_view sql, int offset) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted literal or identifier; a doubled quote stays inside it.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote leaves j at the end of the text; the min then keeps the range in bounds
      // and the rest is copied as it stands.
      size_t end = std::min(j + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    // PostgreSQL allows $ inside an identifier, so the $1 of d$1 is no placeholder. The cast is
    // needed because isalnum is undefined for negative char values.
    bool identBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
    if (c == '$' && !identBefore && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) n = n * 10 + (sql[j++] - '0');
      // The whole run of digits counts as one number: with offset 3, $10 gives $13, not $4
      // followed by a 0.
      out += fmt::format("${}", n + offset);
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

std::string whereClause(const Statement& s, db::Params& params) {
  std::vector<std::string> parts;
  for (const Condition& c : s.where) {
    // Taken before this condition's values are appended: with two values bound, its $1 must become
    // $3.
    int offset = static_cast<int>(params.size());
    // The parentheses keep an OR within its condition; without them "a OR b" joined with "c" would
    // read as a OR (b AND c).
    parts.push_back(fmt::format("({})", renumber(c.sql, offset)));
    params.insert(params.end(), c.params.begin(), c.params.end());
  }
  if (s.table && s.table->softDelete() && !s.withDeleted) {
    parts.push_back(quoteIdent(s.qualifier()) + ".\"deleted_at\" IS NULL");
  }
  // With nothing to join there is no WHERE at all, and the statement covers the whole table.
  if (parts.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " AND ";
    out += parts[i];
  }
  return out;
}

std::string fromClause(const Statement& s) {
  std::string out = quoteIdent(s.tableName);
  if (!s.alias.empty()) out += " AS " + quoteIdent(s.alias);
  return out;
}

// Pushes first and then uses the new size as the number, so the value at params[0] is $1.
std::string paramRef(db::Params& params, Value v) {
  params.push_back(std::move(v));
  return fmt::format("${}", params.size());
}

// Works on the text form of a field, and a missing value counts as zero too. A time that has a
// value never does, so it is sent even if its column has a default.
bool isZero(const Column& c, const Value& text) {
  if (!text) return true;
  switch (c.kind) {
    case FieldKind::String: return text->empty();
    case FieldKind::Int64:
    case FieldKind::Double: return *text == "0";
    case FieldKind::Bool: return *text == "false";
    case FieldKind::Time:
    case FieldKind::OptTime: return false;
  }
  return false;
}

// Without metadata every name passes, as there is nothing to look it up in.
base::Status checkColumn(const Statement& s, const std::string& column) {
  if (s.table && !s.table->column(column)) {
    return base::fail(fmt::format("orm: {} has no column {}", s.tableName, column));
  }
  return {};
}

// An expression is written as it stands and binds nothing; only a plain value takes a number. The
// column carries no table name, which PostgreSQL does not accept on the left side of SET. Callers
// run checkColumn first.
std::string assignmentSQL(const Assignment& a, db::Params& params) {
  std::string lhs = quoteIdent(a.column) + " = ";
  if (a.expr) return lhs + *a.expr;
  return lhs + paramRef(params, a.value);
}

// The columns of an INSERT and those its RETURNING reads back.
struct InsertColumns {
  // Both lists point at the table's own Column objects, and `returning` leaves with the BuiltSQL,
  // so those objects must outlive it.
  std::vector<const Column*> sent;
  std::vector<const Column*> returning;
};

// All declared columns, except an auto-numbered key that every row leaves at
// 0 (the server numbers it, and RETURNING reads it back).
InsertColumns insertColumns(const Table& t, const std::vector<void*>& rows) {
  InsertColumns out;
  for (const Column& c : t.columns()) {
    if (c.primaryKey && c.type.kind == SqlKind::Bigserial) {
      // Decided for all rows together, because the rows of one INSERT share a single column list.
      bool allZero = std::all_of(rows.begin(), rows.end(), [&](void* r) { return isZero(c, c.get(r)); });
      if (allZero) {
        out.returning.push_back(&c);
        continue;
      }
    }
    out.sent.push_back(&c);
  }
  return out;
}

std::string quotedNames(const std::vector<const Column*>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ",";
    out += quoteIdent(cols[i]->name);
  }
  return out;
}

// "(...),(...)" with one bound value per sent column; a zero value of a
// column with a default takes the default, which RETURNING then reads back.
std::string valuesList(const std::vector<void*>& rows, InsertColumns& cols, db::Params& params) {
  std::string sql;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) sql += ",";
    sql += "(";
    for (size_t i = 0; i < cols.sent.size(); ++i) {
      const Column* c = cols.sent[i];
      if (i) sql += ",";
      Value v = c->get(rows[r]);
      if (c->defaultSQL && isZero(*c, v)) {
        // DEFAULT binds nothing, so the numbers run on without a gap: "($1,DEFAULT,$2)".
        sql += "DEFAULT";
        // Several rows may default the same column, but RETURNING should name it once.
        if (std::find(cols.returning.begin(), cols.returning.end(), c) == cols.returning.end()) {
          cols.returning.push_back(c);
        }
      } else {
        sql += paramRef(params, std::move(v));
      }
    }
    sql += ")";
  }
  return sql;
}

// " SET a = excluded.a, ..., b = expr" of a conflict clause that updates.
base::Result<std::string> conflictSets(const Statement& s, const OnConflict& oc, db::Params& params) {
  std::string sql = " DO UPDATE SET ";
  // Shared by both loops, so that a comma also separates the last copied column from the first
  // assignment.
  bool firstSet = true;
  for (const std::string& c : oc.updateColumns) {
    if (auto st = checkColumn(s, c); !st) return base::fail(st.error());
    if (!firstSet) sql += ", ";
    firstSet = false;
    // In PostgreSQL, excluded is the row proposed for insertion, so the stored row takes over its
    // value.
    sql += quoteIdent(c) + " = excluded." + quoteIdent(c);
  }
  for (const Assignment& a : oc.assignments) {
    if (auto st = checkColumn(s, a.column); !st) return base::fail(st.error());
    if (!firstSet) sql += ", ";
    firstSet = false;
    sql += assignmentSQL(a, params);
  }
  return sql;
}

// " ON CONFLICT (...) DO ...", or "" without a conflict clause. DO NOTHING
// empties `returning`: skipped rows return nothing, so rows could not be
// matched.
base::Result<std::string> conflictClause(const Statement& s, std::vector<const Column*>& returning,
                                         db::Params& params) {
  if (!s.onConflict) return std::string();
  const OnConflict& oc = *s.onConflict;
  std::string sql = " ON CONFLICT";
  if (!oc.columns.empty()) {
    sql += " (";
    for (size_t i = 0; i < oc.columns.size(); ++i) {
      if (auto st = checkColumn(s, oc.columns[i]); !st) return base::fail(st.error());
      if (i) sql += ",";
      sql += quoteIdent(oc.columns[i]);
    }
    sql += ")";
  }
  // DO UPDATE needs at least one assignment, so a clause that gives none becomes DO NOTHING. If
  // doNothing is set, any update columns are ignored and their names go unchecked.
  if (oc.doNothing || (oc.updateColumns.empty() && oc.assignments.empty())) {
    returning.clear();
    return sql + " DO NOTHING";
  }
  auto sets = conflictSets(s, oc, params);
  if (!sets) return base::fail(sets.error());
  return sql + *sets;
}

std::string returningClause(const std::vector<const Column*>& returning) {
  if (returning.empty()) return "";
  return " RETURNING " + quotedNames(returning);
}

}  // namespace

base::Result<BuiltSQL> insertSQL(const Statement& s) {
  // The rows are untyped pointers; only the table's columns know how to read them.
  if (!s.table) return base::fail("orm: create needs a row type");
  const Table& t = *s.table;
  InsertColumns cols = insertColumns(t, s.rows);
  BuiltSQL out;
  out.sql = "INSERT INTO " + quoteIdent(t.name()) + " (" + quotedNames(cols.sent) + ") VALUES ";
  out.sql += valuesList(s.rows, cols, out.params);
  // Has to run after valuesList, which may still add to cols.returning, and before
  // returningClause, because DO NOTHING empties that list.
  auto conflict = conflictClause(s, cols.returning, out.params);
  if (!conflict) return base::fail(conflict.error());
  out.sql += *conflict + returningClause(cols.returning);
  out.returning = std::move(cols.returning);
  return out;
}

BuiltSQL selectSQL(const Statement& s) {
  BuiltSQL out;
  std::string& sql = out.sql;
  sql = "SELECT ";
  if (s.count) {
    sql += "count(*)";
  } else if (s.table) {
    // Once a table has an alias, PostgreSQL no longer accepts its real name as a qualifier, so the
    // alias is used when there is one.
    const std::string q = quoteIdent(s.qualifier());
    bool first = true;
    for (const Column& c : s.table->columns()) {
      if (!first) sql += ",";
      first = false;
      sql += q + "." + quoteIdent(c.name);
    }
  } else {
    sql += "*";
  }
  sql += " FROM " + fromClause(s) + whereClause(s, out.params);
  // PostgreSQL rejects ordering a bare count(*) by a plain column, and a LIMIT would apply to the
  // single result row, not to the rows counted.
  if (!s.count) {
    if (!s.orderBy.empty()) sql += " ORDER BY " + s.orderBy;
    if (s.limit) sql += " LIMIT " + std::to_string(*s.limit);
  }
  return out;
}

base::Result<BuiltSQL> updateSQL(const Statement& s, Time stamp) {
  // A copy, since automatic time columns are appended to it below.
  std::vector<Assignment> sets = s.assignments;
  // Checked before those times are added; otherwise they alone would make an empty update look
  // valid.
  if (sets.empty()) return base::fail("orm: update without assignments");
  if (s.table) {
    for (const Column& c : s.table->columns()) {
      if (!c.autoUpdateTime) continue;
      bool given = std::any_of(sets.begin(), sets.end(), [&](const Assignment& a) { return a.column == c.name; });
      if (!given) sets.push_back(set(c.name, detail::toText(stamp)));
    }
  }
  BuiltSQL out;
  out.sql = "UPDATE " + fromClause(s) + " SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (auto st = checkColumn(s, sets[i].column); !st) return base::fail(st.error());
    if (i) out.sql += ", ";
    out.sql += assignmentSQL(sets[i], out.params);
  }
  // Built after SET so that its numbers follow: with two values bound there, "name = $1" becomes
  // "name = $3".
  out.sql += whereClause(s, out.params);
  return out;
}

BuiltSQL deleteSQL(const Statement& s, Time stamp) {
  BuiltSQL out;
  if (s.table && s.table->softDelete()) {
    out.sql = "UPDATE " + fromClause(s) + " SET \"deleted_at\" = ";
    out.sql += paramRef(out.params, detail::toText(stamp));
    // The flag is changed on a copy, so the caller's statement keeps its own. Without this, a row
    // deleted earlier could have its deletion time overwritten.
    Statement live = s;
    live.withDeleted = false;  // only live rows are marked
    out.sql += whereClause(live, out.params);
  } else {
    // Also taken when there is no table metadata; the rows are then removed for good.
    out.sql = "DELETE FROM " + fromClause(s) + whereClause(s, out.params);
  }
  return out;
}

}  // namespace orm
