// Catalogue dumps for the store's schema tests: every column and index of
// the current schema, one line each, in the server's own spelling.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/pgtest.h"

namespace store::testutil {

inline std::vector<std::string> lines(const std::string& dsn, const std::string& sql) {
  auto r = pgtest::runOn(dsn, sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& row : r->rows) {
    std::string l;
    for (const auto& v : row) {
      if (!l.empty()) l += ' ';
      l += v.value_or("NULL");
    }
    out.push_back(l);
  }
  return out;
}

// Tables of the gateway only (not the tests' own helpers).
// "table column type [NOT NULL] [DEFAULT expr]" in table, column order.
inline std::vector<std::string> catalogColumns(const std::string& dsn) {
  return lines(dsn,
               "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod)"
               " || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END"
               " || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')"
               " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
               " JOIN pg_namespace n ON n.oid = c.relnamespace"
               " LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
               " WHERE n.nspname = current_schema() AND c.relkind = 'r' AND a.attnum > 0"
               " AND c.relname LIKE 'velmorax\\_%'"
               " AND NOT a.attisdropped ORDER BY c.relname, a.attnum");
}

// "table index [unique] [primary] method (a,b) [where predicate]".
inline std::vector<std::string> catalogIndexes(const std::string& dsn) {
  return lines(dsn,
               "SELECT t.relname, i.relname"
               " || CASE WHEN ix.indisunique THEN ' unique' ELSE '' END"
               " || CASE WHEN ix.indisprimary THEN ' primary' ELSE '' END"
               " || ' ' || am.amname || ' (' || (SELECT string_agg(a.attname, ',' ORDER BY k.ord)"
               "   FROM unnest(ix.indkey) WITH ORDINALITY k(attnum, ord)"
               "   JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum) || ')'"
               " || COALESCE(' where ' || pg_get_expr(ix.indpred, ix.indrelid), '')"
               " FROM pg_index ix JOIN pg_class i ON i.oid = ix.indexrelid"
               " JOIN pg_class t ON t.oid = ix.indrelid JOIN pg_am am ON am.oid = i.relam"
               " JOIN pg_namespace n ON n.oid = t.relnamespace"
               " WHERE n.nspname = current_schema() AND t.relname LIKE 'velmorax\\_%'"
               " ORDER BY t.relname, i.relname");
}

// Records the tag of every DDL command from now on into ddl_log (event
// triggers need a superuser, which the test server's user is).
inline void recordDDL(const std::string& dsn) {
  for (const char* sql : {
           "CREATE TABLE ddl_log (tag text, at timestamptz DEFAULT clock_timestamp())",
           "CREATE FUNCTION log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
           "$$ BEGIN INSERT INTO ddl_log (tag) VALUES (tg_tag); END $$",
           "CREATE EVENT TRIGGER log_ddl ON ddl_command_start EXECUTE FUNCTION log_ddl()",
       }) {
    auto r = pgtest::runOn(dsn, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
}

inline std::vector<std::string> recordedDDL(const std::string& dsn) {
  return lines(dsn, "SELECT tag FROM ddl_log ORDER BY at");
}

inline void clearDDL(const std::string& dsn) {
  auto r = pgtest::runOn(dsn, "DELETE FROM ddl_log");
  ASSERT_TRUE(r.has_value());
}

}  // namespace store::testutil
