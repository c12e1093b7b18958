// The whole gateway schema on a real server: what one opening of an empty
// database creates, checked against the catalogue, and what later openings
// leave alone or repair.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/catalog_testutil.h"
#include "internal/store/pgsql.h"
#include "internal/store/schema_testutil.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::LogCapture;

// Splits at sep, trims blanks around each part and drops empty parts: "a; ;b" at ';' gives "a" and
// "b". A trailing separator therefore adds nothing.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto p = s.find(sep);
    // When no separator is left, p is npos and substr takes the whole rest; the loop then ends at
    // the break below.
    std::string_view part = s.substr(0, p);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Turns the short type names into the spelling the catalogue uses. The name varchar has seven
// letters, so substr(7) keeps the length: varchar(64) becomes character varying(64).
std::string serverType(const std::string& t) {
  if (t.rfind("varchar(", 0) == 0) return "character varying" + t.substr(7);
  if (t == "timestamptz") return "timestamp with time zone";
  return t;
}

// The catalogue lines that schema_testutil.h describes.
std::vector<std::string> expectedColumns() {
  std::vector<std::string> out;
  for (const auto& t : testutil::kExpectedSchema) {
    const std::string table = t.table;
    // The four shared columns come before the table's own, since the comparison with the catalogue
    // depends on column order.
    if (t.header) {
      out.push_back(table + " id character varying(24) NOT NULL");
      out.push_back(table + " created_at timestamp with time zone");
      out.push_back(table + " updated_at timestamp with time zone");
      out.push_back(table + " deleted_at timestamp with time zone");
    }
    for (const auto& col : split(t.columns, ';')) {
      // A column reads "name type" or "name type = default". Without a default eq is npos, and the
      // substr below takes the whole text.
      auto eq = col.find(" = ");
      auto words = split(col.substr(0, eq), ' ');
      std::string line = table + " " + words.at(0) + " ";
      // The sequence name is built with _id_seq, so this form fits a bigserial column that is
      // called id.
      if (words.at(1) == "bigserial") {
        line += "bigint NOT NULL DEFAULT nextval('" + table + "_id_seq'::regclass)";
      } else {
        line += serverType(words.at(1));
      }
      if (eq != std::string::npos) {
        std::string def = col.substr(eq + 3);
        // The server prints a quoted default with its type, so 'active' is expected as
        // 'active'::character varying; a number stays as written.
        if (def.front() == '\'') def += "::character varying";
        line += " DEFAULT " + def;
      }
      out.push_back(line);
    }
  }
  // Orders by table name alone, the text before the first blank. The stable sort keeps the columns
  // of a table in declared order, which sorting by whole lines would lose.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
  });
  return out;
}

std::vector<std::string> expectedIndexes() {
  std::vector<std::string> out;
  for (const auto& t : testutil::kExpectedSchema) {
    const std::string table = t.table;
    out.push_back(table + " " + table + "_pkey unique primary btree (id)");
    if (t.header) out.push_back(table + " idx_" + table + "_deleted_at btree (deleted_at)");
    for (const auto& ix : split(t.indexes, ';')) {
      // An entry starts with a three-character prefix, "ux " for a unique index; substr(3) below
      // removes it in either case.
      const bool unique = ix.rfind("ux ", 0) == 0;
      std::string rest = ix.substr(3), where;
      // The predicate is cut off first, because the column list is then taken up to the last
      // character of rest.
      if (auto w = rest.find(" where "); w != std::string::npos) {
        where = rest.substr(w);
        rest = rest.substr(0, w);
      }
      std::string name, cols;
      // A named index gives its columns in parentheses. For "idx_prompt_kv(key, version)", p is 13
      // and the size 27, so the 12 characters of "key, version" remain.
      if (auto p = rest.find('('); p != std::string::npos) {
        name = rest.substr(0, p);
        cols = rest.substr(p + 1, rest.size() - p - 2);
      } else {
        // A bare column name serves as both column and name suffix: owner in velmorax_kb gives
        // idx_velmorax_kb_owner.
        name = "idx_" + table + "_" + rest;
        cols = rest;
      }
      out.push_back(table + " " + name + (unique ? " unique" : "") + " btree (" + cols + ")" + where);
    }
  }
  // The test sorts the catalogue's lines the same way, so the order in which indexes are listed
  // does not matter.
  std::sort(out.begin(), out.end());
  return out;
}

class SchemaTest : public pgtest::DatabaseTest {};

TEST_F(SchemaTest, EmptyDatabaseGetsTheWholeSchemaAndMigrationsOnce) {
  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());

  EXPECT_THAT(testutil::catalogColumns(dsn()), ElementsAreArray(expectedColumns()));
  auto gotIndexes = testutil::catalogIndexes(dsn());
  std::sort(gotIndexes.begin(), gotIndexes.end());
  EXPECT_THAT(gotIndexes, ElementsAreArray(expectedIndexes()));
  // Constraint types 'f' and 'c' are foreign keys and checks; the schema is expected to have
  // neither.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace"
                   " WHERE n.nspname = current_schema() AND c.contype IN ('f', 'c')"),
            "0");

  EXPECT_THAT(testutil::lines(dsn(), "SELECT id, name FROM velmorax_schema_migration ORDER BY id"),
              ElementsAreArray({"1 ledger_grant_ref_unique", "2 ledger_refund_ref_unique",
                                "3 backfill_null_tenant_balance", "4 user_wechat_openid_unique"}));
  EXPECT_THAT(log.starting("[store] 迁移 #"), ElementsAreArray(testutil::kMigrationLines));
  EXPECT_EQ(log.lines().back(), "[store] postgres connected & migrated (雪花 id + 软删 规约)");

  // A second opening sends no DDL, writes no bookkeeping and logs no migration.
  const auto columns = testutil::catalogColumns(dsn());
  const auto indexes = testutil::catalogIndexes(dsn());
  // applied_at is read as well, so a bookkeeping row written again would show up even under the
  // same id and name.
  const auto booked = testutil::lines(dsn(), "SELECT id, applied_at FROM velmorax_schema_migration ORDER BY id");
  // Recording starts after the first opening, and the log is cleared too, so what follows belongs
  // to the second opening alone.
  testutil::recordDDL(dsn());
  log.clear();
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  EXPECT_THAT(testutil::recordedDDL(dsn()), IsEmpty());
  EXPECT_THAT(log.starting("[store] 迁移 #"), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAreArray({"[store] postgres connected & migrated (雪花 id + 软删 规约)"}));
  EXPECT_EQ(testutil::catalogColumns(dsn()), columns);
  EXPECT_EQ(testutil::catalogIndexes(dsn()), indexes);
  EXPECT_EQ(testutil::lines(dsn(), "SELECT id, applied_at FROM velmorax_schema_migration ORDER BY id"), booked);
}

TEST_F(SchemaTest, DriftedColumnsGetOneAlterAndEqualDefaultsNone) {
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  // The state each repaired case must return to. The cases share one database, so each starts from
  // what the one before left behind.
  const auto want = testutil::catalogColumns(dsn());
  testutil::recordDDL(dsn());
  struct Case {
    const char* drift;  // applied before the opening; empty: nothing
    int alters;         // ALTER TABLE statements the opening sends
  };
  const Case cases[] = {
      {"ALTER TABLE velmorax_tenant ALTER COLUMN name TYPE text", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN slug TYPE varchar(32)", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN credit_balance_micro TYPE integer", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN name SET NOT NULL", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN status SET DEFAULT 'closed'", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN plan DROP DEFAULT", 1},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN name SET DEFAULT 'x'", 1},
      // Already equal in the server's spelling: nothing to do.
      {"ALTER TABLE velmorax_tenant ALTER COLUMN status SET DEFAULT 'active'::character varying", 0},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN credit_balance_micro SET DEFAULT 0", 0},
      {"ALTER TABLE velmorax_tenant ALTER COLUMN name SET DEFAULT NULL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drift);
    ASSERT_TRUE(tryRun(c.drift).has_value());
    // The drift is itself an ALTER TABLE and has been recorded; without this it would count as one
    // sent by the opening.
    testutil::clearDDL(dsn());
    ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
    const auto ddl = testutil::recordedDDL(dsn());
    EXPECT_EQ(std::count(ddl.begin(), ddl.end(), "ALTER TABLE"), c.alters);
    // Together with the count above this shows that the opening sent no DDL of another kind.
    EXPECT_EQ(ddl.size(), static_cast<size_t>(c.alters));
    // Repaired (a NULL default the server spells NULL::type counts as none).
    if (c.alters > 0) {
      EXPECT_EQ(testutil::catalogColumns(dsn()), want);
    }
    testutil::clearDDL(dsn());
    // One more opening shows that the repair settles: a type or default that still compared as
    // different would be altered again on each start.
    ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
    EXPECT_THAT(testutil::recordedDDL(dsn()), IsEmpty());
  }
}

TEST_F(SchemaTest, MissingPartsAreAddedAndUnknownOnesStay) {
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  run("ALTER TABLE velmorax_kb DROP COLUMN kind");
  // PostgreSQL does not reuse the position of a dropped column, so legacy_note is placed after the
  // original columns, and the restored kind after legacy_note.
  run("ALTER TABLE velmorax_kb ADD COLUMN legacy_note text DEFAULT 'keep'");
  run("DROP INDEX idx_velmorax_kb_owner");
  run("DROP TABLE velmorax_pricing");
  run("CREATE INDEX idx_kb_extra ON velmorax_kb (name)");
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());

  // kind comes back at the end; the unknown column and index stay.
  EXPECT_THAT(testutil::lines(dsn(),
                              "SELECT column_name, data_type FROM information_schema.columns"
                              " WHERE table_name = 'velmorax_kb' AND ordinal_position > 8"
                              " ORDER BY ordinal_position"),
              ElementsAreArray({"legacy_note text", "kind character varying"}));
  // One name for each outcome: the dropped index is back, the unknown one was kept, and the
  // re-created pricing table has its index again.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_indexes WHERE indexname IN"
                   " ('idx_velmorax_kb_owner', 'idx_kb_extra', 'idx_velmorax_pricing_model_id')"),
            "3");
  // The dropped table returns with its full set of nine columns, not just the indexed one.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'velmorax_pricing'"), "9");
}

}  // namespace
}  // namespace store
