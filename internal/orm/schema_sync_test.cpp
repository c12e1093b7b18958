/*
 * Checks schema synchronisation against a live PostgreSQL server, with one test that works on
 * plans in memory alone. The fixture records the statements its database handle sends, so a test
 * can compare the DDL that went out with what the server's catalogue holds afterwards. A typical
 * test creates or synchronises tables, introduces a difference, synchronises again, and then
 * expects a further run to send no DDL. The record is shared state under a mutex and has to be
 * emptied before a synchronisation whose statements are to be examined.
 */
#include "internal/orm/schema_sync.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/orm/db_testutil.h"
#include "internal/orm/sample_rows_testutil.h"

namespace {

using orm::testutil::Entry;
using orm::testutil::Widget;

// Each call starts a new 60-second limit, so the time one operation takes is not charged to the
// next.
base::Context bg() { return base::Context::background().withTimeout(std::chrono::seconds(60)); }

class SyncTest : public orm::testutil::DBTest {
 protected:
  void SetUp() override {
    orm::testutil::DBTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // line below could use a db_ that was never set.
    if (HasFatalFailure()) return;
    db_->setStatementObserver([this](std::string_view sql) {
      base::MutexLock lock(mu_);
      // The view is copied into a string because the record is read after the observer call has
      // returned.
      sent_.emplace_back(sql);
    });
  }

  // Runs a synchronisation and returns the statements it sent.
  std::vector<std::string> sync(const std::vector<const orm::Table*>& tables) {
    {
      // The inner scope gives the mutex back before autoMigrate runs: the observer takes the same
      // mutex for each statement, so holding it here would deadlock.
      base::MutexLock lock(mu_);
      sent_.clear();
    }
    auto st = orm::autoMigrate(*db_, bg(), tables);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    base::MutexLock lock(mu_);
    return sent_;
  }
  // Keeps everything that does not start with SELECT, which leaves out the catalogue read. The
  // test is by exact prefix, so a statement with leading space or in lower case would count as
  // DDL.
  static std::vector<std::string> ddl(const std::vector<std::string>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.rfind("SELECT", 0) != 0) out.push_back(s);
    }
    return out;
  }
  // Columns of a table as the server describes them, one text per column.
  std::vector<std::string> describe(const std::string& table) {
    // Yields name, type, NOT NULL flag and default, with "-" for no default: "count bigint false
    // 0" is a nullable bigint that defaults to 0. Positive attnum leaves out system columns, and
    // attisdropped leaves out dropped ones, which keep their catalogue row. Ordering by attnum
    // puts columns added later at the end.
    auto r =
        run("SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull::text || ' ' || "
            "coalesce(pg_get_expr(d.adbin, d.adrelid), '-') FROM pg_attribute a "
            "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
            "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            {table});
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0].value_or(""));
    return out;
  }
  // Sorted by index name, so comparisons do not depend on the order in which indexes were built.
  // The list includes the primary key's index.
  std::vector<std::string> indexDefs(const std::string& table) {
    auto r =
        run("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND tablename = $1 ORDER BY indexname",
            {table});
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0].value_or(""));
    return out;
  }

  base::Mutex mu_;
  std::vector<std::string> sent_ GUARDED_BY(mu_);
};

// The order matters: tables are synchronised in turn, so a failure on the widget table must leave
// the entry table uncreated, which FirstFailingStatementEndsSync relies on.
const std::vector<const orm::Table*> sample = {&orm::tableOf<Widget>(), &orm::tableOf<Entry>()};

TEST_F(SyncTest, EmptyDatabaseGetsTablesAndIndexes) {
  auto sent = sync(sample);
  // The primary key's index is the fifth in the list further down but has no statement of its own,
  // as CREATE TABLE makes it. The sum is therefore 7, not 8.
  EXPECT_EQ(sent.size(), 1u + 2u + 4u);  // catalogue, two tables, four indexes

  EXPECT_EQ(describe("velmorax_widget"), (std::vector<std::string>{
                                             "id character varying(24) true -",
                                             "created_at timestamp with time zone false -",
                                             "updated_at timestamp with time zone false -",
                                             "deleted_at timestamp with time zone false -",
                                             "tenant_id character varying(64) false -",
                                             "name character varying(64) false -",
                                             "status character varying(16) false 'active'::character varying",
                                             "api_key character varying(255) false -",
                                             "count bigint false 0",
                                             "score numeric false -",
                                             "active boolean false -",
                                             "used_at timestamp with time zone false -",
                                         }));
  // The server qualifies table names in indexdef, so these texts hold only when the current schema
  // is public.
  EXPECT_EQ(indexDefs("velmorax_widget"),
            (std::vector<std::string>{
                "CREATE INDEX idx_sc_velmorax_widget ON public.velmorax_widget USING btree (status, count)",
                "CREATE INDEX idx_velmorax_widget_deleted_at ON public.velmorax_widget USING btree (deleted_at)",
                "CREATE UNIQUE INDEX idx_velmorax_widget_name ON public.velmorax_widget USING btree (name)",
                "CREATE INDEX idx_velmorax_widget_tenant_id ON public.velmorax_widget USING btree (tenant_id)",
                "CREATE UNIQUE INDEX velmorax_widget_pkey ON public.velmorax_widget USING btree (id)",
            }));
  EXPECT_EQ(describe("velmorax_entry")[0], "id bigint true nextval('velmorax_entry_id_seq'::regclass)");

  // The catalogue read reports what the server has.
  auto idx = orm::catalogIndexes(*db_, bg(), {"velmorax_widget"});
  ASSERT_TRUE(idx.has_value());
  bool sawComposite = false;
  for (const auto& i : *idx) {
    if (i.name == "idx_sc_velmorax_widget") {
      sawComposite = true;
      // Compared as a sequence, because an index on (count, status) would be a different index
      // from one on (status, count).
      EXPECT_EQ(i.columns, (std::vector<std::string>{"status", "count"}));
      EXPECT_FALSE(i.unique);
    }
  }
  EXPECT_TRUE(sawComposite);

  // Up to date: one catalogue query, no DDL.
  EXPECT_EQ(sync(sample).size(), 1u);
}

// Lets the server store each declared default and compares its own spelling with the predicted
// one. A wrong prediction would make an unchanged column look different on each synchronisation
// and send the same ALTER again and again.
TEST_F(SyncTest, DeclaredDefaultsInTheServersSpelling) {
  struct Case {
    orm::SqlType type;
    const char* declared;
  };
  // The literal's own type affects the spelling, not just the column's: on the same bigint column,
  // 0 and -1 are read as integer, while 3000000000 exceeds the integer maximum of 2147483647 and
  // is read as bigint.
  const Case cases[] = {
      {orm::varchar(16), "'active'"}, {orm::varchar(8), "'it''s'"},  {orm::text(), "'x'"},
      {orm::bigint(), "0"},           {orm::bigint(), "-1"},         {orm::bigint(), "3000000000"},
      {orm::bigint(), "'5'"},         {orm::decimal(), "0"},         {orm::decimal(), "0.5"},
      {orm::decimal(), "-2.5"},       {orm::boolean(), "false"},     {orm::boolean(), "'true'"},
      {orm::jsonb(), "'{}'"},         {orm::timestamptz(), "now()"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.ddl()) + " DEFAULT " + c.declared);
    // Each case gets its own table, d0 to d13, so its single default is the only pg_attrdef row
    // the lookup can find.
    std::string table = fmt::format("d{}", i++);
    run("CREATE TABLE " + table + " (c " + c.type.ddl() + " DEFAULT " + c.declared + ")");
    auto have =
        scalar("SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d WHERE d.adrelid = $1::regclass", {table});
    EXPECT_EQ(orm::expectedServerDefault(std::string(c.declared), c.type), have);
  }
  // NULL defaults, however spelled, count as none.
  run("CREATE TABLE dn (a varchar(8) DEFAULT NULL, b text DEFAULT NULL::text)");
  auto r = run("SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d WHERE d.adrelid = 'dn'::regclass");
  // The server need not keep a catalogue row for a NULL default, so this loop checks the rows it
  // did keep, possibly none.
  for (const auto& row : r.rows) EXPECT_EQ(orm::normaliseServerDefault(row[0]), std::nullopt) << *row[0];
  EXPECT_EQ(orm::expectedServerDefault(std::string("NULL"), orm::varchar(8)), std::nullopt);
}

// Each case changes one property of a synchronised table behind the mapper's back and expects one
// matching ALTER, or none where the difference is only in spelling or concerns the primary key.
// All cases share one table and run in order.
TEST_F(SyncTest, DriftGetsExactlyOneAlter) {
  struct Case {
    const char* what;
    const char* drift;   // applied to the synchronised table
    const char* action;  // the ALTER action expected, or nullptr for none
  };
  const Case cases[] = {
      {"type", "ALTER TABLE velmorax_widget ALTER COLUMN count TYPE integer", "ALTER COLUMN \"count\" TYPE bigint"},
      {"varchar length", "ALTER TABLE velmorax_widget ALTER COLUMN name TYPE varchar(32)",
       "ALTER COLUMN \"name\" TYPE varchar(64)"},
      {"text to varchar", "ALTER TABLE velmorax_widget ALTER COLUMN api_key TYPE text",
       "ALTER COLUMN \"api_key\" TYPE varchar(255)"},
      {"nullability", "ALTER TABLE velmorax_widget ALTER COLUMN tenant_id SET NOT NULL",
       "ALTER COLUMN \"tenant_id\" DROP NOT NULL"},
      {"default differs", "ALTER TABLE velmorax_widget ALTER COLUMN status SET DEFAULT 'paused'",
       "ALTER COLUMN \"status\" SET DEFAULT 'active'"},
      {"default missing", "ALTER TABLE velmorax_widget ALTER COLUMN count DROP DEFAULT",
       "ALTER COLUMN \"count\" SET DEFAULT 0"},
      {"default not declared", "ALTER TABLE velmorax_widget ALTER COLUMN score SET DEFAULT 1",
       "ALTER COLUMN \"score\" DROP DEFAULT"},
      {"equal text default", "ALTER TABLE velmorax_widget ALTER COLUMN status SET DEFAULT 'active'::character varying",
       nullptr},
      {"equal number default", "ALTER TABLE velmorax_widget ALTER COLUMN count SET DEFAULT 0", nullptr},
      {"NULL default", "ALTER TABLE velmorax_widget ALTER COLUMN name SET DEFAULT NULL", nullptr},
      {"primary key never altered", "ALTER TABLE velmorax_widget ALTER COLUMN id TYPE varchar(40)", nullptr},
  };
  sync(sample);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because a case without an expected action leaves its change in
    // place: after the last one, id stays varchar(40).
    auto want = describe("velmorax_widget");
    run(c.drift);
    auto statements = ddl(sync(sample));
    if (!c.action) {
      // The streamed text is evaluated only when the expectation fails, that is when the list has
      // an element, so front() is never called on an empty list.
      EXPECT_TRUE(statements.empty()) << statements.front();
      continue;
    }
    // Fatal on purpose, since the next line indexes the first element.
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_EQ(statements[0], std::string("ALTER TABLE \"velmorax_widget\" ") + c.action);
    EXPECT_EQ(describe("velmorax_widget"), want);
    // Proves that the repaired state also reads as equal, not merely that the ALTER succeeded.
    EXPECT_TRUE(ddl(sync(sample)).empty());
  }
}

// Starts from a hand-made table with two declared columns and one undeclared, holding a row, to
// show that synchronising adds columns without touching existing data.
TEST_F(SyncTest, MissingColumnAddedUnknownColumnKept) {
  run("CREATE TABLE velmorax_widget (id varchar(24) PRIMARY KEY, name varchar(64), legacy text)");
  run("INSERT INTO velmorax_widget (id, name, legacy) VALUES ('1', 'old', 'keep me')");
  auto statements = ddl(sync({&orm::tableOf<Widget>()}));
  ASSERT_FALSE(statements.empty());
  EXPECT_EQ(statements[0].rfind("ALTER TABLE \"velmorax_widget\" ADD COLUMN IF NOT EXISTS \"created_at\"", 0), 0u)
      << statements[0];
  auto cols = describe("velmorax_widget");
  // Twelve declared columns plus legacy. It stays at position 2, where CREATE TABLE put it, as
  // added columns go to the end.
  EXPECT_EQ(cols.size(), 13u);
  EXPECT_EQ(cols[2], "legacy text false -");
  // The old row receives the defaults of the added columns. A NULL in any of the three would turn
  // the whole concatenation into NULL, so this also shows that none is missing.
  EXPECT_EQ(scalar("SELECT legacy || ' ' || status || ' ' || count FROM velmorax_widget"), "keep me active 0");
  EXPECT_EQ(indexDefs("velmorax_widget").size(), 5u);
  EXPECT_TRUE(ddl(sync({&orm::tableOf<Widget>()})).empty());
}

TEST_F(SyncTest, FirstFailingStatementEndsSync) {
  run("CREATE TABLE velmorax_widget (id varchar(24) PRIMARY KEY, count text)");
  run("INSERT INTO velmorax_widget VALUES ('1', 'abc')");
  auto st = orm::autoMigrate(*db_, bg(), sample);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().findCode(), "42804");  // text cannot become bigint by itself
  // The widget table comes first in the list, so the absent entry table shows that nothing after
  // the failed statement was sent.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relname = 'velmorax_entry'"), "0");
  EXPECT_EQ(scalar("SELECT count FROM velmorax_widget"), "abc");
}

// A column modifier before any column does nothing and marks the table as
// declared wrongly; a synchronisation of it fails before it sends anything.
TEST_F(SyncTest, ModifierBeforeAnyColumnRefusesTheTable) {
  // index() comes before the first col() and so has no column to apply to, while notNull() follows
  // one and takes effect.
  const orm::Table bad = orm::table<Entry>("velmorax_bad").index().col("Name", &Entry::Name).notNull();
  ASSERT_FALSE(bad.built().has_value());
  EXPECT_EQ(bad.built().error().message(), "orm: column modifier before any column of velmorax_bad");
  EXPECT_TRUE(bad.indexes().empty());
  EXPECT_TRUE(bad.columns().at(0).notNull);  // later modifiers still apply
  EXPECT_TRUE(orm::tableOf<Entry>().built().has_value());

  {
    // Cleared by hand because sync() expects success and this run must fail.
    base::MutexLock lock(mu_);
    sent_.clear();
  }
  // The sound table is listed first: an empty record then shows that all declarations are checked
  // before anything is sent for any table.
  auto st = orm::autoMigrate(*db_, bg(), {&orm::tableOf<Entry>(), &bad});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "orm: column modifier before any column of velmorax_bad");
  base::MutexLock lock(mu_);
  EXPECT_TRUE(sent_.empty()) << testing::PrintToString(sent_);
}

// Six runners, each with its own pool and handle, synchronise the same eight missing tables at
// once, so their CREATE statements collide. Each must still report success. Three rounds with new
// table names repeat the race from an empty start.
TEST_F(SyncTest, ConcurrentRunnersBothSucceed) {
  constexpr int tablesPerRound = 8, runners = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<orm::Table> tables;
    for (int i = 0; i < tablesPerRound; ++i) {
      tables.push_back(orm::testutil::widgetTable("velmorax_r" + std::to_string(round) + "_t" + std::to_string(i)));
    }
    std::vector<const orm::Table*> ptrs;
    // Pointers are taken only once the vector is full, since growing it would move the tables.
    for (const auto& t : tables) ptrs.push_back(&t);

    std::atomic<int> ready{0};
    // Sized before the threads start, so each runner writes its own element without a lock and
    // nothing is reallocated.
    std::vector<std::optional<base::Error>> errors(runners);
    std::vector<std::jthread> threads;
    for (int r = 0; r < runners; ++r) {
      threads.emplace_back([&, r] {
        auto pool = db::Pool::open(dsn());
        ++ready;  // a runner that failed to connect counts too, or the others would wait for ever
        if (!pool) {
          errors[r] = pool.error();
          return;
        }
        orm::DB db(*pool);
        while (ready < runners) std::this_thread::yield();
        auto st = orm::autoMigrate(db, bg(), ptrs);
        if (!st) errors[r] = st.error();
        (*pool)->close();
      });
    }
    // Joining first makes the runners' writes to errors visible and complete before they are read.
    for (auto& t : threads) t.join();
    for (int r = 0; r < runners; ++r) EXPECT_FALSE(errors[r].has_value()) << errors[r]->message();
    // The relkind filter leaves out the primary key indexes, whose names also begin with the
    // table's name.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relkind = 'r' AND relname LIKE $1",
                     {"velmorax_r" + std::to_string(round) + "\\_%"}),
              std::to_string(tablesPerRound));
    EXPECT_EQ(sync(ptrs).size(), 1u);  // one catalogue query, whatever the number of tables
  }
}

}  // namespace

TEST(PlanTable, IndexesOfExistingTablesAreBuiltConcurrentlyOutsideATransaction) {
  const orm::Table& t = orm::tableOf<Widget>();
  const std::vector<orm::CatalogColumn> cols;  // the table exists; its columns do not matter here
  const std::string name = "idx_velmorax_widget_name";
  const std::string plain =
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_velmorax_widget_name\" ON \"velmorax_widget\" (\"name\")";
  const std::string concurrent =
      "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS \"idx_velmorax_widget_name\" ON \"velmorax_widget\" (\"name\")";
  struct Case {
    const char* what;
    bool tableExists;
    bool inTransaction;
    bool invalid;
    std::vector<std::string> want;  // the statements about the index, in order
  };
  const Case cases[] = {
      {"new table: empty, plain build", false, false, false, {plain}},
      {"existing table", true, false, false, {concurrent}},
      {"existing table, inside a transaction", true, true, false, {plain}},
      {"invalid index",
       true,
       false,
       true,
       {"DROP INDEX CONCURRENTLY IF EXISTS \"idx_velmorax_widget_name\"", concurrent}},
      {"invalid index, inside a transaction",
       true,
       true,
       true,
       {"DROP INDEX IF EXISTS \"idx_velmorax_widget_name\"", plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> existing, invalid;
    // Every other index is declared as present, so the plan has to build only the one under test.
    for (const orm::Index& i : t.indexes()) {
      if (i.name != name) existing.insert(i.name);
    }
    if (c.invalid) invalid.insert(name);
    // tableHasRows keeps its default of true, so an existing table counts as filled. The first
    // case still expects a plain build, because a table the plan creates is empty whatever that
    // argument says.
    const auto plan = orm::planTable(t, c.tableExists ? &cols : nullptr, existing, {c.inTransaction}, invalid);
    std::vector<std::string> got;
    for (const auto& p : plan) {
      // With no catalogue columns given, the plan also holds statements about the table itself;
      // matching on the object leaves those out.
      if (p.object == name) {
        got.push_back(p.sql);
        // The flag and the text must agree, because CONCURRENTLY cannot run inside a transaction
        // block and the flag is what tells the executor so.
        EXPECT_EQ(p.concurrent, p.sql.find("CONCURRENTLY") != std::string::npos);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SyncTest, InvalidIndexOfAFailedConcurrentBuildIsDroppedAndBuiltAgain) {
  sync(sample);
  // The unique index has to go before two rows can share a name.
  run("DROP INDEX idx_velmorax_widget_name");
  run("INSERT INTO velmorax_widget (id, name) VALUES ('1', 'twin'), ('2', 'twin')");
  // A concurrent build that meets the duplicate leaves its index INVALID.
  EXPECT_FALSE(db_->exec(bg(), "CREATE UNIQUE INDEX CONCURRENTLY idx_velmorax_widget_name ON velmorax_widget (name)"));
  // Confirms the starting point: the name is taken by an index that exists but is not valid, so IF
  // NOT EXISTS alone would skip the build.
  EXPECT_EQ(
      scalar(
          "SELECT count(*) FROM pg_index WHERE indexrelid = 'idx_velmorax_widget_name'::regclass AND NOT indisvalid"),
      "1");
  // With the duplicate gone, the unique build can succeed this time.
  run("DELETE FROM velmorax_widget WHERE id = '2'");
  run("ANALYZE velmorax_widget");  // the catalogue knows the table holds rows
  EXPECT_EQ(ddl(sync(sample)),
            (std::vector<std::string>{"DROP INDEX CONCURRENTLY IF EXISTS \"idx_velmorax_widget_name\"",
                                      "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS \"idx_velmorax_widget_name\" ON "
                                      "\"velmorax_widget\" (\"name\")"}));
  EXPECT_EQ(scalar("SELECT indisvalid::text FROM pg_index WHERE indexrelid = 'idx_velmorax_widget_name'::regclass"),
            "true");
  // Row 1 still holds 'twin', so the refusal shows that the rebuilt index enforces uniqueness
  // again.
  EXPECT_FALSE(db_->exec(bg(), "INSERT INTO velmorax_widget (id, name) VALUES ('3', 'twin')"));
  EXPECT_TRUE(ddl(sync(sample)).empty());
}
