/*
 * Checks the naming rules, SQL type spellings, table metadata, row access by column, time text and
 * JSON form, all in memory without a server. Tests with many inputs loop over a list of cases
 * under SCOPED_TRACE, so a failure names its input. The others use two sample row types: Widget
 * has soft delete, the tenant marker, a create hook and indexes, while Entry has none of these, so
 * both answers of each flag are seen.
 */
#include "internal/orm/table.h"

#include <gtest/gtest.h>

#include "internal/orm/sample_rows_testutil.h"

namespace {

using orm::testutil::Entry;
using orm::testutil::Widget;

TEST(NamingTest, ColumnTableAndIndexNames) {
  struct Case {
    const char* field;
    const char* column;
  };
  // A run of capitals gives up its last letter when a lower-case one follows: LLMModel splits into
  // LLM and Model, APIKey into API and Key. With nothing after the run, as in TaskID or LLM, it
  // stays one word.
  const Case cases[] = {
      {"TenantID", "tenant_id"},
      {"APIKey", "api_key"},
      {"BaseURL", "base_url"},
      {"QRImage", "qr_image"},
      {"LLM", "llm"},
      {"TS", "ts"},
      {"TaskID", "task_id"},
      {"ID", "id"},
      {"CreditBalanceMicro", "credit_balance_micro"},
      {"LLMModel", "llm_model"},
      {"DocLink", "doc_link"},
      {"Name", "name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(orm::snakeCase(c.field), c.column);
  }
  EXPECT_EQ(orm::tableName("User"), "velmorax_user");
  EXPECT_EQ(orm::tableName("Task"), "velmorax_task");
  EXPECT_EQ(orm::indexName("velmorax_kb", "deleted_at"), "idx_velmorax_kb_deleted_at");
}

TEST(NamingTest, StringSizesOutsideVarcharsRangeAreText) {
  struct Case {
    int size;
    const char* ddl;
  };
  // PostgreSQL accepts varchar lengths from 1 to 10485760. The cases sit on both sides of each
  // end: 1 and 0, then 10485760 and 10485761.
  const Case cases[] = {
      {1, "varchar(1)"}, {64, "varchar(64)"}, {10485760, "varchar(10485760)"},
      {0, "text"},       {-1, "text"},        {10485761, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(orm::varchar(c.size).ddl(), c.ddl);
  }
}

TEST(TableTest, SampleRowTypeMetadata) {
  const orm::Table& t = orm::tableOf<Widget>();
  EXPECT_EQ(t.name(), "velmorax_widget");
  std::vector<std::string> names, ddl;
  for (const orm::Column& c : t.columns()) {
    names.push_back(c.name);
    ddl.push_back(c.type.ddl());
  }
  // Names and types are compared as whole lists, so a column that is added, dropped or moved in
  // Widget fails here until both lists are changed.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "tenant_id", "name",
                                             "status", "api_key", "count", "score", "active", "used_at"}));
  EXPECT_EQ(ddl, (std::vector<std::string>{"varchar(24)", "timestamptz", "timestamptz", "timestamptz", "varchar(64)",
                                           "varchar(64)", "varchar(16)", "varchar(255)", "bigint", "decimal", "boolean",
                                           "timestamptz"}));
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(t.primaryKey(), nullptr);
  EXPECT_EQ(t.primaryKey()->name, "id");
  // The default is SQL text, so the single quotes are part of the expected value.
  EXPECT_EQ(t.column("status")->defaultSQL, "'active'");
  EXPECT_FALSE(t.column("name")->defaultSQL.has_value());
  EXPECT_TRUE(t.softDelete());
  EXPECT_TRUE(t.tenantScoped());
  EXPECT_TRUE(t.hasBeforeCreate());

  // The composite index is declared on status then count and lists them in
  // field order; unnamed indexes follow the rule.
  std::vector<std::tuple<std::string, bool, std::vector<std::string>>> idx;
  for (const orm::Index& i : t.indexes()) idx.emplace_back(i.name, i.unique, i.columns);
  using V = std::vector<std::string>;
  // Order matters here: indexes come in the order of their first declaration. The composite one
  // has an explicit name, because the rule would give status and count an index each.
  EXPECT_EQ(idx, (std::vector<std::tuple<std::string, bool, V>>{
                     {"idx_velmorax_widget_deleted_at", false, V{"deleted_at"}},
                     {"idx_velmorax_widget_tenant_id", false, V{"tenant_id"}},
                     {"idx_velmorax_widget_name", true, V{"name"}},
                     {"idx_sc_velmorax_widget", false, V{"status", "count"}},
                 }));

  const orm::Table& e = orm::tableOf<Entry>();
  EXPECT_FALSE(e.softDelete());
  EXPECT_FALSE(e.tenantScoped());
  EXPECT_FALSE(e.hasBeforeCreate());
  EXPECT_TRUE(e.indexes().empty());
  // The automatic type for an integer primary key, where another integer field such as Widget's
  // count is bigint.
  EXPECT_EQ(e.column("id")->type.ddl(), "bigserial");
}

TEST(TableTest, FieldAccessByColumn) {
  const orm::Table& t = orm::tableOf<Widget>();
  Widget w;
  ASSERT_TRUE(t.setString(&w, "tenant_id", "t9"));
  EXPECT_EQ(w.TenantID, "t9");
  EXPECT_FALSE(t.setString(&w, "count", "3"));  // not a text field
  EXPECT_FALSE(t.setString(&w, "nope", "x"));

  // A result row in the server's text form, columns in any order, an
  // unknown column ignored, NULL as the zero value.
  std::vector<std::string> cols = {"count", "score", "active", "used_at", "deleted_at", "extra", "name"};
  // Matched to cols by position. The time is 5:30 ahead of UTC, so 06:07:08.5 becomes 00:37:08.5
  // on the same day.
  std::vector<orm::Value> vals = {"42", "0.1", "t", "2024-03-05 06:07:08.5+05:30", std::nullopt, "x", std::nullopt};
  ASSERT_TRUE(t.scan(&w, cols, vals));
  EXPECT_EQ(w.Count, 42);
  EXPECT_DOUBLE_EQ(w.Score, 0.1);
  EXPECT_TRUE(w.Active);
  ASSERT_TRUE(w.UsedAt.has_value());
  EXPECT_EQ(orm::formatTime(*w.UsedAt), "2024-03-05 00:37:08.500000+00");
  // NULL depends on the field type: an optional time becomes absent, a string becomes empty.
  EXPECT_FALSE(w.DeletedAt.has_value());
  EXPECT_EQ(w.Name, "");
  EXPECT_EQ(*t.get(&w, "score"), "0.1");
  // The text form written is not always the one read: the "t" scanned above comes back as "true".
  EXPECT_EQ(*t.get(&w, "active"), "true");

  // The whole text must be a number; a valid start such as the 4 in "4x" is not enough.
  EXPECT_FALSE(t.scan(&w, {"count"}, {"4x"}));
}

TEST(TableTest, TimeText) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: rejected
  };
  // An offset is subtracted to reach UTC: 03:04:05.1 at -02 is 05:04:05.1, and 03:04:05 at
  // +05:45:30 falls on the day before, at 21:18:35. A text without an offset is rejected, not
  // taken as UTC.
  const Case cases[] = {
      {"2024-01-02 03:04:05+00", "2024-01-02 03:04:05.000000+00"},
      {"2024-01-02 03:04:05.123456+00", "2024-01-02 03:04:05.123456+00"},
      {"2024-01-02 03:04:05.1-02", "2024-01-02 05:04:05.100000+00"},
      {"2024-01-02 03:04:05+05:45:30", "2024-01-01 21:18:35.000000+00"},
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05.000000+00"},
      {"2024-01-02 03:04:05", nullptr},
      {"2024-13-02 03:04:05+00", nullptr},
      {"infinity", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = orm::parseTime(c.text);
    if (!c.utc) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(orm::formatTime(*t), c.utc);
  }
  // Six fractional digits must bring now() back exactly, so this fails if now() ever returns
  // anything finer than microseconds.
  auto n = orm::now();
  EXPECT_EQ(*orm::parseTime(orm::formatTime(n)), n);
}

TEST(TableTest, JSONForm) {
  Widget w;
  w.ID = "7";
  w.CreatedAt = *orm::parseTime("2024-01-02 03:04:05.25+00");
  w.UpdatedAt = *orm::parseTime("2024-01-02 03:04:06+00");
  // Set on purpose, like APIKey below: both hold a value and must still be missing from the
  // output.
  w.DeletedAt = w.UpdatedAt;
  w.TenantID = "t1";
  w.Name = "n";
  w.APIKey = "secret";
  w.Count = 3;
  // Keys without a JSON name use the field name, as Name and Count do. Fractions lose trailing
  // zeros, and status is empty because the column's default exists only in SQL and does not touch
  // the struct.
  EXPECT_EQ(orm::toJSON(w).dump(),
            R"({"id":"7","created_at":"2024-01-02T03:04:05.25Z","updated_at":"2024-01-02T03:04:06Z",)"
            R"("tenant_id":"t1","Name":"n","status":"","Count":3,"Score":0.0,"Active":false,"used_at":null})");
  // The same key changes from null to a time string once the optional holds a value.
  w.UsedAt = w.CreatedAt;
  EXPECT_EQ(orm::toJSON(w)["used_at"], "2024-01-02T03:04:05.25Z");
}

}  // namespace
