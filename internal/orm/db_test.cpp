/*
 * Exercises the mapper against a live PostgreSQL database: typed operations, hooks, soft delete,
 * conflict inserts, raw SQL, statement reports and transactions. The fixture migrates the two
 * sample tables before each test. Rows go in through db_ and are checked twice over: by the typed
 * reads, which leave out soft-deleted rows, and by literal SQL in scalar() or exec(), which sees
 * every row. Hooks, observers and report sinks capture locals of the test by reference, so no
 * statement may run through them once those locals are gone.
 */
#include "internal/orm/db.h"

#include <gtest/gtest.h>

#include "internal/orm/db_testutil.h"
#include "internal/orm/sample_rows_testutil.h"
#include "internal/orm/schema_sync.h"

namespace {

using orm::testutil::Entry;
using orm::testutil::Widget;

// The type itself is the key: value<TenantKey>() finds only what withValue<TenantKey>() stored, so
// it needs no members.
struct TenantKey {};

// Each call starts a new 30-second limit, so a blocked statement fails its test rather than
// hanging it, and a long test does not use up one shared deadline.
base::Context bg() { return base::Context::background().withTimeout(std::chrono::seconds(30)); }

class OrmDBTest : public orm::testutil::DBTest {
 protected:
  // An ASSERT in the base SetUp returns only from that function. Without the HasFatalFailure check
  // a failed connection would carry on here and dereference a null db_.
  void SetUp() override {
    orm::testutil::DBTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = orm::autoMigrate(*db_, bg(), {&orm::tableOf<Widget>(), &orm::tableOf<Entry>()});
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Leaves the id, times and status unset so that create has to supply them; a test that needs
  // other values sets them on the result.
  Widget widget(std::string name, std::string tenant = "t1") {
    Widget w;
    w.Name = std::move(name);
    w.TenantID = std::move(tenant);
    return w;
  }
  // Takes a copy, so the ids and times that create fills in do not reach the caller. A failed
  // ASSERT marks the test failed but leaves only this helper; the calling test goes on.
  void createAll(std::vector<Widget> ws) {
    auto st = db_->create(bg(), ws);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
};

TEST_F(OrmDBTest, CreateFindFirstCount) {
  Widget w = widget("a");
  w.Score = 0.1;
  w.Count = 2;
  ASSERT_TRUE(db_->create(bg(), w));
  // BeforeCreate gave an id, the times were set, the default came back.
  EXPECT_FALSE(w.ID.empty());
  EXPECT_NE(w.CreatedAt, orm::Time{});
  EXPECT_EQ(w.CreatedAt, w.UpdatedAt);
  EXPECT_EQ(w.Status, "active");
  // The cast shows the digits the server holds: the double 0.1 has to travel as "0.1", not as a
  // longer expansion of its binary value.
  EXPECT_EQ(scalar("SELECT status || ' ' || score::text FROM velmorax_widget WHERE id = $1", {w.ID}), "active 0.1");

  // One call with mixed rows: the first leaves Status empty and must get the default back, the
  // second must keep its own "paused".
  std::vector<Widget> more = {widget("b", "t2"), widget("c", "t2")};
  more[1].Status = "paused";
  ASSERT_TRUE(db_->create(bg(), more));
  EXPECT_EQ(more[0].Status, "active");
  EXPECT_EQ(more[1].Status, "paused");

  auto all = db_->find<Widget>(bg(), {.orderBy = "name"});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, w.ID);
  // Exact equality across a round trip: after create the object may hold no finer time than the
  // column stores, which for timestamptz is microseconds.
  EXPECT_EQ((*all)[0].CreatedAt, w.CreatedAt);
  EXPECT_DOUBLE_EQ((*all)[0].Score, 0.1);
  EXPECT_EQ((*all)[0].Count, 2);

  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // a row matched. No match is a success with an empty inner value, as the "zz" lookup below
  // shows.
  auto one = db_->first<Widget>(bg(), {.where = {orm::cond("tenant_id = $1 AND status = $2", {"t2", "paused"})}});
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Name, "c");
  auto none = db_->first<Widget>(bg(), {.where = {orm::cond("name = $1", {"zz"})}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(db_->count<Widget>(bg(), {.where = {orm::cond("tenant_id = $1", {"t2"})}}), 2);

  // The unique index rejects a second "a"; the server's error passes through.
  Widget dup = widget("a");
  auto st = db_->create(bg(), dup);
  ASSERT_FALSE(st.has_value());
  // 23505 is PostgreSQL's SQLSTATE for a unique violation.
  EXPECT_EQ(st.error().findCode(), "23505");

  // An auto-numbered key left at 0 is numbered by the server.
  Entry e{0, "first", {}};
  ASSERT_TRUE(db_->create(bg(), e));
  EXPECT_GT(e.ID, 0);
  EXPECT_NE(e.AppliedAt, orm::Time{});
}

// Shows where a hook lands in its chain, what it can see and change there, and that its error ends
// the operation.
TEST_F(OrmDBTest, ChainOrder) {
  EXPECT_EQ(db_->callbacks().create().names(), (std::vector<std::string>{"orm:before_create", "orm:create"}));
  std::vector<std::string> seen;
  ASSERT_TRUE(db_->callbacks().create().before("orm:create").add("test:create", [&](orm::Statement& s) {
    // BeforeCreate already ran; the hook can stamp the rows.
    for (void* row : s.rows) {
      // The rows are untyped pointers. The cast holds because this test creates nothing but
      // Widgets while the hook is registered.
      auto* w = static_cast<Widget*>(row);
      seen.push_back("create id=" + std::string(w->ID.empty() ? "empty" : "set"));
      if (w->TenantID == "stamp-me") {
        // Writes into the caller's own object before "orm:create" builds the INSERT, so both the
        // stored row and w.TenantID end up as "t1".
        ASSERT_TRUE(s.table->setString(row, "tenant_id", "t1"));
      }
    }
  }));
  ASSERT_TRUE(db_->callbacks().query().before("orm:query").add("test:query", [&](orm::Statement& s) {
    // The SQL is still empty here, because "orm:query" is the step that builds it; a condition
    // added now can therefore still take effect.
    seen.push_back("query " + s.tableName + " sql=" + (s.sql.empty() ? "none" : "set"));
    const std::any* t = s.ctx.value<TenantKey>();
    // The type is checked first because any_cast throws on a mismatch. A context without a tenant
    // adds no condition, which is why the count with plain bg() below sees all 3 rows.
    if (t && t->type() == typeid(std::string)) {
      // The prefix has to follow the alias: once a table is aliased in FROM, PostgreSQL no longer
      // accepts its plain name as a qualifier.
      s.addWhere(orm::quoteIdent(s.qualifier()) + ".tenant_id = $1", {std::any_cast<std::string>(*t)});
    }
  }));
  EXPECT_EQ(db_->callbacks().create().names(),
            (std::vector<std::string>{"orm:before_create", "test:create", "orm:create"}));
  // A name already in the chain is refused, and so is an anchor that the chain does not contain.
  EXPECT_FALSE(db_->callbacks().query().before("orm:query").add("test:query", [](orm::Statement&) {}));
  EXPECT_FALSE(db_->callbacks().query().before("no:such").add("x", [](orm::Statement&) {}));

  Widget w = widget("a", "stamp-me");
  ASSERT_TRUE(db_->create(bg(), w));
  EXPECT_EQ(w.TenantID, "t1");
  createAll({widget("b", "t1"), widget("c", "t2")});

  // The find below brings its own $1 ("b") and the hook another $1 ("t1"). Joined unchanged, both
  // would compare with the same value, so one must become $2 for the single row to match.
  auto scoped = bg().withValue<TenantKey>(std::string("t1"));
  // Conditions join with AND, each keeps its own $1, the alias qualifies.
  auto rows = db_->find<Widget>(scoped, {.where = {orm::cond("name = $1", {"b"})}, .alias = "w"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(db_->count<Widget>(scoped), 2);  // "a" (stamped) and "b"
  EXPECT_EQ(db_->count<Widget>(bg()), 3);
  // The id is already set because "orm:before_create" runs ahead of the hook.
  EXPECT_EQ(seen.front(), "create id=set");
  EXPECT_EQ(seen.back(), "query velmorax_widget sql=none");

  // A hook's error stops the statement before any SQL is sent.
  int sent = 0;
  db_->setStatementObserver([&](std::string_view) { ++sent; });
  ASSERT_TRUE(db_->callbacks().update().before("orm:update").add("test:deny", [](orm::Statement& s) {
    s.addError(base::Error("denied"));
  }));
  // With no condition this would touch every live row; only the hook's error holds it back.
  auto upd = db_->update<Widget>(bg(), {orm::set("status", "x")}, {});
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(upd.error().message(), "denied");
  EXPECT_EQ(sent, 0);
}

// remove marks matching live rows and returns how many it marked, so removing "a" a second time
// gives 0 although its row is still stored.
TEST_F(OrmDBTest, SoftDelete) {
  createAll({widget("a"), widget("b"), widget("c")});
  auto n = db_->remove<Widget>(bg(), {.where = {orm::cond("name IN ($1, $2)", {"a", "b"})}});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(db_->remove<Widget>(bg(), {.where = {orm::cond("name = $1", {"a"})}}), 0);  // already gone

  EXPECT_EQ(db_->count<Widget>(bg()), 1);
  EXPECT_EQ(db_->find<Widget>(bg())->size(), 1u);
  EXPECT_EQ(db_->count<Widget>(bg(), {.withDeleted = true}), 3);
  EXPECT_EQ(db_->update<Widget>(bg(), {orm::set("status", "x")}, {}), 1);  // updates see live rows only
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_widget WHERE deleted_at IS NOT NULL"), "2");
  // exec adds no deleted_at condition, so the two removed rows come back along with the live one.
  auto raw = db_->exec(bg(), "SELECT name FROM velmorax_widget ORDER BY name");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->rows.size(), 3u);

  // A table without deleted_at really deletes.
  Entry e{0, "x", {}};
  ASSERT_TRUE(db_->create(bg(), e));
  EXPECT_EQ(db_->remove<Entry>(bg(), {.where = {orm::cond("id = $1", {std::to_string(e.ID)})}}), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_entry"), "0");
}

TEST_F(OrmDBTest, ConflictInsertUpdatesNamedColumnsAndRevives) {
  Widget first = widget("k");
  first.Status = "one";
  first.Count = 1;
  ASSERT_TRUE(db_->create(bg(), first));
  // The removed row still occupies its unique name. That is what makes the next insert of "k"
  // conflict instead of adding a second row.
  ASSERT_EQ(db_->remove<Widget>(bg(), {.where = {orm::cond("name = $1", {"k"})}}), 1);

  Widget second = widget("k");
  second.Status = "two";
  second.Count = 2;
  // On a conflict over name, the listed updateColumns take the values of the row being inserted,
  // while the assignment sets deleted_at to NULL and so makes the old row live again. Columns in
  // neither list, such as id, created_at and count, keep the first row's values.
  orm::OnConflict oc{.columns = {"name"},
                     .updateColumns = {"status", "updated_at"},
                     .assignments = {orm::setExpr("deleted_at", "NULL")}};
  auto st = db_->create(bg(), second, oc);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  auto rows = db_->find<Widget>(bg());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);  // live again
  const Widget& got = rows->front();
  EXPECT_EQ(got.ID, first.ID);
  EXPECT_EQ(got.CreatedAt, first.CreatedAt);
  EXPECT_EQ(got.Status, "two");
  EXPECT_EQ(got.Count, 1);  // not named, kept
  EXPECT_EQ(got.UpdatedAt, second.UpdatedAt);

  Widget third = widget("k");
  // With doNothing the conflict counts as success and writes nothing. The raw count that follows
  // includes removed rows, so it would show any extra one.
  EXPECT_TRUE(db_->create(bg(), third, orm::OnConflict{.columns = {"name"}, .doNothing = true}));
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_widget"), "1");
  EXPECT_FALSE(db_->create(bg(), third, orm::OnConflict{.columns = {"nope"}, .updateColumns = {"status"}}));
}

TEST_F(OrmDBTest, UpdateSetsUpdatedAt) {
  createAll({widget("a"), widget("b")});
  auto before = db_->first<Widget>(bg(), {.where = {orm::cond("name = $1", {"a"})}});
  ASSERT_TRUE(before.has_value() && before->has_value());
  // Values are given as text whatever the column type; "5" reads back as the integer 5.
  auto n = db_->update<Widget>(bg(), {orm::set("status", "done"), orm::set("count", "5")},
                               {.where = {orm::cond("name = $1", {"a"})}});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto after = db_->first<Widget>(bg(), {.where = {orm::cond("name = $1", {"a"})}});
  EXPECT_EQ((*after)->Status, "done");
  EXPECT_EQ((*after)->Count, 5);
  // updated_at is not among the assignments, so its advance shows that update stamps it by itself.
  EXPECT_GT((*after)->UpdatedAt, (*before)->UpdatedAt);
  EXPECT_EQ((*after)->CreatedAt, (*before)->CreatedAt);
  EXPECT_EQ(scalar("SELECT status FROM velmorax_widget WHERE name = 'b'"), "active");

  // Column names come from the metadata: an unknown one never reaches SQL.
  EXPECT_FALSE(db_->update<Widget>(bg(), {orm::set("status\" = 'x' --", "y")}, {}));
}

TEST_F(OrmDBTest, RawAndRowByRowPassNoHook) {
  createAll({widget("a"), widget("b")});
  int calls = 0;
  // The last name in each chain is the mapper's own step, so the hook goes directly before it
  // without spelling out the name.
  for (orm::Chain* c : {&db_->callbacks().query(), &db_->callbacks().update(), &db_->callbacks().del()}) {
    ASSERT_TRUE(c->before(c->names().back()).add("test:block", [&](orm::Statement& s) {
      ++calls;
      // A condition that matches nothing makes a hook that runs visible in the result as well as
      // in the counter.
      s.addWhere("false");
    }));
  }
  EXPECT_EQ(db_->count<Widget>(bg()), 0);  // the hook works on ordinary reads
  // Reset after the ordinary count, so whatever is counted from here on could only come from
  // rows() or exec().
  calls = 0;

  auto rows = db_->rows<Widget>(bg(), {.orderBy = "name"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> names;
  while (rows->next()) {
    Widget w;
    ASSERT_TRUE(rows->scan(w));
    names.push_back(w.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  auto raw = db_->exec(bg(), "UPDATE velmorax_widget SET status = $1", {"raw"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->rowsAffected, 2);
  EXPECT_EQ(db_->exec(bg(), "SELECT count(*) FROM velmorax_widget")->scalar(), "2");
  EXPECT_EQ(calls, 0);
}

// Every report goes to the database's sink, one whole line per call: a failed
// statement always, one that succeeds only when it takes longer than the
// threshold. The thresholds are ones that no scheduling can cross by
// accident: 0 (every statement is slow) and an hour (none is). No bound
// value is readable in a report, not even one that holds a shorter one and
// is bound after it (the server quotes the longer value), and the bytes the
// server quotes back are escaped, escape sequences included.
TEST_F(OrmDBTest, ReportsFailedAndSlowStatementsWithoutValues) {
  using std::chrono::milliseconds;
  const milliseconds kAll{0};
  const milliseconds kNone = std::chrono::hours(1);
  struct Case {
    const char* name;
    milliseconds threshold;
    const char* sql;
    db::Params params;
    bool fails;
    std::vector<std::string> lines;  // what each line holds, in order; {} for no line
    std::vector<std::string> never;  // what no line holds
  };
  // Casting "hunter2-secret" to bigint fails with 22P02, and the server's message quotes the
  // offending text. The bound value could thus reach the report through the error even though the
  // SQL shows only $1.
  const Case cases[] = {
      {"failed, every one slow", kAll, "SELECT $1::bigint", {"hunter2-secret"}, true, {"22P02"}, {"hunter2"}},
      {"failed, none slow", kNone, "SELECT $1::bigint", {"hunter2-secret"}, true, {"22P02"}, {"hunter2"}},
      {"slow", kAll, "SELECT $1::text\n", {"hunter2-secret"}, false, {"slow statement"}, {"hunter2"}},
      {"not slow", kNone, "SELECT $1::text\n", {"hunter2-secret"}, false, {}, {}},
      {"a value that holds a shorter one",
       kNone,
       "SELECT $1::text, $2::bigint",
       {"hunt", "hunter2-secret"},
       true,
       {"22P02"},
       {"er2-secret"}},
      {"controls the server quotes",
       kNone,
       "SELECT E'\\x1b]0;owned\\x07\\x1b[2J'::bigint",
       {},
       true,
       {"bigint: \"\\x1b]0;owned\\x07\\x1b[2J\""},
       {"\x1b", "\x07"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    db_->setStatementReports(
        {.sink = [&](std::string_view line) { lines.emplace_back(line); }, .slowThreshold = c.threshold});
    auto r = db_->exec(bg(), c.sql, c.params);
    // The sink refers to this iteration's `lines`, so it is taken off before the ASSERTs below,
    // which may leave the test early.
    db_->setStatementReports({});
    ASSERT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().message());
    // A statement that both fails and exceeds the threshold gives one line, not two: the first
    // case expects just its failure report.
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // The first newline being the last character proves that there is exactly one.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, ended
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(line.rfind(c.fails ? "[orm] statement failed after " : "[orm] slow statement, ", 0), 0u) << line;
      EXPECT_NE(line.find(c.lines[i]), std::string::npos) << line;
      // The SQL closes the line, on the same line as the rest.
      EXPECT_NE(line.find(db::oneLine(c.sql, db::LineJoin::Statement) + "\n"), std::string::npos) << line;
      if (!c.fails) {
        // The newline that ends "SELECT $1::text\n" becomes a space, hence the space before the
        // end of the line.
        EXPECT_NE(line.find("(threshold 0ms): SELECT $1::text \n"), std::string::npos) << line;
      }
      for (const std::string& n : c.never) EXPECT_EQ(line.find(n), std::string::npos) << line;
    }
  }
}

// Were "hunt" replaced first, "hunter2-secret" would become "***er2-secret", the longer value
// would no longer match, and its tail would stay readable.
TEST(StatementLogTest, RedactValuesReplacesTheLongestValueFirst) {
  EXPECT_EQ(orm::redactValues("a hunt for hunter2-secret", {"hunt", "hunter2-secret"}), "a *** for ***");
  // Values of two and three characters are left alone, while the four of "hunt" above are hidden.
  EXPECT_EQ(orm::redactValues("id 42 and key", {"42", "key"}), "id 42 and key");  // too short to hide
}

TEST_F(OrmDBTest, PinnedSessionAndTransaction) {
  auto conn = db_->pool()->acquire(bg());
  ASSERT_TRUE(conn.has_value());
  orm::Session s = db_->onConn(*conn);
  // pg_backend_pid() identifies the server process behind a connection, so equal numbers mean the
  // same connection.
  auto pid = [&](orm::Session& on) { return on.exec(bg(), "SELECT pg_backend_pid()")->scalar(); };
  EXPECT_EQ(pid(s), std::to_string((*conn)->backendPID()));
  EXPECT_EQ(pid(s), pid(s));

  // A failing body rolls everything back; hooks still run on the pinned session.
  auto st = s.transaction(bg(), [&](orm::Session& tx) -> base::Status {
    Widget w = widget("gone");
    if (auto c = tx.create(bg(), w); !c) return c;
    // The body signals failure by returning an error. Getting "stop" back also proves that the
    // insert before it succeeded, as its own error would have been returned instead.
    return base::fail("stop");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_widget"), "0");

  ASSERT_TRUE(s.transaction(bg(), [&](orm::Session& tx) -> base::Status {
    Widget w = widget("kept");
    return tx.create(bg(), w);
  }));
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_widget"), "1");
  // On the pool each statement may take a different connection, so BEGIN and the statements after
  // it could part ways; transaction refuses to start there.
  EXPECT_FALSE(db_->transaction(bg(), [](orm::Session&) -> base::Status { return {}; }));  // not pinned
}

// A transaction inside a transaction runs in a savepoint. A body that fails,
// here on the server (the unique name), is rolled back to the savepoint, and
// the outer transaction goes on and commits what it kept; one that succeeds
// is released into the outer transaction.
TEST_F(OrmDBTest, NestedTransactionRollsBackToItsSavepoint) {
  auto conn = db_->pool()->acquire(bg());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  orm::Session s = db_->onConn(*conn);
  std::vector<std::string> sent;
  // Cuts "INSERT INTO ..." to "INSERT". Where " INTO" is absent, find gives npos and substr keeps
  // the whole statement.
  db_->setStatementObserver([&](std::string_view sql) { sent.emplace_back(sql.substr(0, sql.find(" INTO"))); });
  auto st = s.transaction(bg(), [&](orm::Session& tx) -> base::Status {
    Widget outer = widget("outer");
    if (auto c = tx.create(bg(), outer); !c) return c;
    // The insert of "gone" works, then the second "outer" breaks the unique name. PostgreSQL then
    // refuses further statements in the transaction until it is rolled back, at least to a
    // savepoint.
    auto failed = tx.transaction(bg(), [&](orm::Session& in) -> base::Status {
      Widget gone = widget("gone");
      if (auto c = in.create(bg(), gone); !c) return c;
      Widget dup = widget("outer");
      return in.create(bg(), dup);
    });
    // EXPECT is needed here, since ASSERT does a bare return, which does not compile in a lambda
    // that returns a Status.
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().findCode(), "23505");
    }
    EXPECT_TRUE(tx.inTransaction());
    // The savepoint name is used again, as the first one has been released by now.
    auto kept = tx.transaction(bg(), [&](orm::Session& in) -> base::Status {
      Widget w = widget("inner");
      return in.create(bg(), w);
    });
    EXPECT_TRUE(kept.has_value()) << kept.error().message();
    Widget after = widget("after");
    return tx.create(bg(), after);
  });
  db_->setStatementObserver({});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY name) FROM velmorax_widget"), "after,inner,outer");
  // The failed body gives two statements because ROLLBACK TO leaves the savepoint defined; RELEASE
  // then removes it. The successful body needs only the RELEASE.
  EXPECT_EQ(sent, (std::vector<std::string>{"BEGIN", "INSERT", "SAVEPOINT orm_savepoint", "INSERT", "INSERT",
                                            "ROLLBACK TO SAVEPOINT orm_savepoint", "RELEASE SAVEPOINT orm_savepoint",
                                            "SAVEPOINT orm_savepoint", "INSERT", "RELEASE SAVEPOINT orm_savepoint",
                                            "INSERT", "COMMIT"}));
  // A server error inside the savepoint must not cost the connection: after COMMIT it can still go
  // back to the pool.
  EXPECT_FALSE((*conn)->broken());
  EXPECT_TRUE((*conn)->reusable());
}

}  // namespace
