/*
 * Checks the built SQL and its parameters against exact expected text, without a database. The two
 * sample row types cover the two sides of most choices: Widget has deleted_at, an automatic update
 * time and columns with defaults, while Entry has an auto-numbered key and no soft delete. Tests
 * fill a Statement by hand, build it and compare, often changing the same Statement for the next
 * check. Since whole strings are compared, a change in column order or spacing fails them too.
 */
#include "internal/orm/sql_build.h"

#include <gtest/gtest.h>

#include "internal/orm/sample_rows_testutil.h"

namespace {

using orm::testutil::Entry;
using orm::testutil::Widget;

TEST(ConditionTest, RenumberSkipsQuotedText) {
  // Besides the quoted text, this covers $10, which must be read as one number, and d$1, which is
  // an identifier.
  EXPECT_EQ(orm::renumber("a = $1 AND b = '$1' AND \"c$1\" = $2 AND d$1 = $10", 3),
            "a = $4 AND b = '$1' AND \"c$1\" = $5 AND d$1 = $13");
  // The doubled quote must not end the literal, or the $1 after it would be shifted as well.
  EXPECT_EQ(orm::renumber("x = 'it''s $1' OR y = $1", 1), "x = 'it''s $1' OR y = $2");
}

// The statement keeps a pointer to the table, so the table must outlive it.
orm::Statement on(const orm::Table& t, orm::Op op) {
  orm::Statement s;
  s.op = op;
  s.table = &t;
  s.tableName = t.name();
  return s;
}

// One day past the epoch, so a default Time{} used in place of the stamp would give a different
// text.
const orm::Time kStamp = orm::Time{} + std::chrono::hours(24);
const std::string kStampText = "1970-01-02 00:00:00.000000+00";

// Reads, updates and deletes: the soft-delete condition, the renumbering of
// each condition's own $1 as conditions join, the alias, and the stamp.
TEST(SqlBuildTest, ReadUpdateAndDeleteStatements) {
  const orm::Table& widgets = orm::tableOf<Widget>();
  const orm::Table& entries = orm::tableOf<Entry>();
  struct Case {
    const char* name;
    orm::Statement stmt;
    std::string sql;
    db::Params params;
  };
  std::vector<Case> cases;
  {
    orm::Statement s = on(widgets, orm::Op::Query);
    s.count = true;
    s.alias = "w";
    // Both conditions use $1; joined, the second becomes $2 and its value comes second in the
    // list.
    s.where = {orm::cond("name = $1", {"a"}), orm::cond("tenant_id = $1", {"t"})};
    s.orderBy = "name";  // a count neither orders nor limits
    s.limit = 1;
    cases.push_back({"count, live rows, alias",
                     s,
                     R"(SELECT count(*) FROM "velmorax_widget" AS "w" WHERE (name = $1) AND (tenant_id = $2))"
                     R"( AND "w"."deleted_at" IS NULL)",
                     {"a", "t"}});
    // The case above holds its own copy, so s can be changed. The alias, the order and the limit
    // stay set, and the last two must still not show.
    s.withDeleted = true;
    s.where.clear();
    cases.push_back({"count with deleted rows", s, R"(SELECT count(*) FROM "velmorax_widget" AS "w")", {}});
  }
  {
    orm::Statement s = on(entries, orm::Op::Query);
    // Without an alias the selected columns are qualified by the table name, while the text of the
    // condition and of orderBy is kept as written.
    s.where = {orm::cond("id > $1", {"4"})};
    s.orderBy = "id";
    s.limit = 3;
    cases.push_back({"select without soft delete",
                     s,
                     R"(SELECT "velmorax_entry"."id","velmorax_entry"."name","velmorax_entry"."applied_at")"
                     R"( FROM "velmorax_entry" WHERE (id > $1) ORDER BY id LIMIT 3)",
                     {"4"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orm::BuiltSQL b = orm::selectSQL(c.stmt);
    EXPECT_EQ(b.sql, c.sql);
    EXPECT_EQ(b.params, c.params);
  }

  orm::Statement upd = on(widgets, orm::Op::Update);
  upd.where = {orm::cond("name = $1", {"a"})};
  // The value "x" takes $1 and now() binds nothing. updated_at is not assigned here, so it is
  // added with the stamp as $2, which moves the condition's parameter to $3.
  upd.assignments = {orm::set("status", "x"), orm::setExpr("used_at", "now()")};
  auto u = orm::updateSQL(upd, kStamp);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->sql, R"(UPDATE "velmorax_widget" SET "status" = $1, "used_at" = now(), "updated_at" = $2)"
                    R"( WHERE (name = $3) AND "velmorax_widget"."deleted_at" IS NULL)");
  EXPECT_EQ(u->params, (db::Params{"x", kStampText, "a"}));
  // Must fail even though the table has a time column that would otherwise be added.
  upd.assignments = {};
  EXPECT_EQ(orm::updateSQL(upd, kStamp).error().message(), "orm: update without assignments");
  // A name containing a quote and further SQL matches no column, so the call fails instead of
  // writing it into the statement.
  upd.assignments = {orm::set("status\" = 'x' --", "y")};
  EXPECT_EQ(orm::updateSQL(upd, kStamp).error().message(), "orm: velmorax_widget has no column status\" = 'x' --");

  // A soft delete marks live rows only, even when asked for deleted ones.
  orm::Statement del = on(widgets, orm::Op::Delete);
  del.where = {orm::cond("name = $1", {"a"})};
  del.withDeleted = true;
  orm::BuiltSQL d = orm::deleteSQL(del, kStamp);
  EXPECT_EQ(d.sql, R"(UPDATE "velmorax_widget" SET "deleted_at" = $1 WHERE (name = $2))"
                   R"( AND "velmorax_widget"."deleted_at" IS NULL)");
  EXPECT_EQ(d.params, (db::Params{kStampText, "a"}));
  // This table has no deleted_at, so the same function gives a real DELETE and the stamp goes
  // unused.
  orm::Statement hard = on(entries, orm::Op::Delete);
  hard.where = {orm::cond("id = $1", {"7"})};
  EXPECT_EQ(orm::deleteSQL(hard, kStamp).sql, R"(DELETE FROM "velmorax_entry" WHERE (id = $1))");
}

// Inserts: an auto-numbered key left at 0 and zero values of columns with a
// default are left to the server and read back; DO NOTHING reads nothing.
TEST(SqlBuildTest, InsertLeavesZeroDefaultsToTheServerAndReadsThemBack) {
  Entry e{0, "x", kStamp};
  orm::Statement ins = on(orm::tableOf<Entry>(), orm::Op::Create);
  // Rows are held as plain pointers, so e has to live until the SQL is built.
  ins.rows = {&e};
  auto b = orm::insertSQL(ins);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->sql, R"(INSERT INTO "velmorax_entry" ("name","applied_at") VALUES ($1,$2) RETURNING "id")");
  EXPECT_EQ(b->params, (db::Params{"x", kStampText}));
  ASSERT_EQ(b->returning.size(), 1u);
  EXPECT_EQ(b->returning[0]->name, "id");

  // The key is still left to the server, but nothing is read back.
  ins.onConflict = orm::OnConflict{.columns = {"name"}, .doNothing = true};
  b = orm::insertSQL(ins);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->sql,
            R"(INSERT INTO "velmorax_entry" ("name","applied_at") VALUES ($1,$2) ON CONFLICT ("name") DO NOTHING)");
  EXPECT_TRUE(b->returning.empty());

  Widget first, second;
  first.ID = "1";
  second.ID = "2";
  // Only the second row sets a status, so that column is DEFAULT in one row and bound in the
  // other.
  second.Status = "paused";
  orm::Statement w = on(orm::tableOf<Widget>(), orm::Op::Create);
  w.rows = {&first, &second};
  w.onConflict = orm::OnConflict{
      .columns = {"name"}, .updateColumns = {"status"}, .assignments = {orm::setExpr("deleted_at", "NULL")}};
  b = orm::insertSQL(w);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  const std::string cols =
      R"(("id","created_at","updated_at","deleted_at","tenant_id","name","status","api_key","count","score","active","used_at"))";
  // Of twelve columns, the first row defaults two and binds $1 to $10; the second defaults one and
  // binds $11 to $21. The status is read back because one row defaulted it, and it is listed once,
  // as is count.
  EXPECT_EQ(b->sql, R"(INSERT INTO "velmorax_widget" )" + cols +
                        R"( VALUES ($1,$2,$3,$4,$5,$6,DEFAULT,$7,DEFAULT,$8,$9,$10),)"
                        R"(($11,$12,$13,$14,$15,$16,$17,$18,DEFAULT,$19,$20,$21))"
                        R"( ON CONFLICT ("name") DO UPDATE SET "status" = excluded."status", "deleted_at" = NULL)"
                        R"( RETURNING "status","count")");
  EXPECT_EQ(b->params.size(), 21u);

  // The conflict target is still a real column, so the error comes from the check of the update
  // columns.
  w.onConflict->updateColumns = {"nope"};
  EXPECT_EQ(orm::insertSQL(w).error().message(), "orm: velmorax_widget has no column nope");
}

}  // namespace
