// The legacy upgrades on databases of the old shape, built here: integer ids
// in the model, user, task, knowledge-base, agent, document and document-link
// tables, and a document-link table without from_id.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/pool.h"
#include "internal/store/catalog_testutil.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/pgsql.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"
#include "tests/proc/child.h"

namespace store {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testutil::LogCapture;

// Compared as whole lines, so this must match byte for byte what migrateLegacyIntIDs logs. It is
// logged before the transaction begins, so it comes first in a successful upgrade and in a
// rolled-back one.
const char* const kDetectionLine = "[store] 检测到旧整型 id 表，执行雪花 id 迁移（保模型密钥，重置其它测试表）";
const char* const kWarningLine =
    "[store] ⚠️ 检测到旧整型 id schema。破坏性迁移默认已关（不会自动 DROP "
    "重建）。如确需迁移，设 "
    "ALLOW_LEGACY_SCHEMA_MIGRATION=1 后重启（会 DROP 并重建部分表）";
const char* const kDocLinkLine = "[store] 双链表升级为按文件 ID 关联，重建 velmorax_doc_link（链接随文档再入库重建）";
// Just the start of the failure line: what follows names the step reached and the server's reason,
// which differ from case to case.
const char* const kFailedPrefix = "[store] 旧整型 id 迁移未执行";
const OpenOptions kLegacyOn{.allowLegacy = true};

// The six tables of legacyUpgradeTables() besides velmorax_model. buildLegacy puts one row in
// each, so a count of 1 later means the table was kept, and 0 that it was dropped and created
// again.
const std::vector<std::string> kOtherTables = {"velmorax_user",  "velmorax_task", "velmorax_kb",
                                               "velmorax_agent", "velmorax_doc",  "velmorax_doc_link"};
// In the insert order of buildLegacy's model rows: chat, embed, rerank. The rollback test searches
// the failure line for pieces of these strings, so a changed key needs its piece changed there
// too.
const std::vector<std::string> kAPIKeys = {"enc:1:c2VhbGVkLWtleS1vbmU", "sk-plain-key-two", "sk-plain-key-three"};

// A failed ASSERT returns from this helper alone: the remaining statements are skipped, but the
// calling test carries on with a half-built database.
void runAll(const std::string& dsn, const std::vector<std::string>& sqls) {
  for (const auto& sql : sqls) {
    auto r = pgtest::runOn(dsn, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
}

// A database of the old shape with one row in each table and three model
// rows: one soft-deleted, one with NULL active, one with NULL provider.
void buildLegacy(const std::string& dsn, bool docLinkHasFromID = false) {
  // The serial ids number the model rows 1 to 3 in insert order, which the tests that sort by id
  // rely on. The NULL provider and NULL active show what the restore makes of NULL.
  runAll(
      dsn,
      {
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long statements are split literals on purpose
          "CREATE TABLE velmorax_model (id serial PRIMARY KEY, created_at timestamptz, updated_at timestamptz,"
          " deleted_at timestamptz, kind text, provider text, base_url text, api_key text, model text, active boolean)",
          "CREATE TABLE velmorax_user (id serial PRIMARY KEY, created_at timestamptz, email text, name text)",
          "CREATE TABLE velmorax_task (id serial PRIMARY KEY, tenant_id text, task_id text)",
          "CREATE TABLE velmorax_kb (id bigserial PRIMARY KEY, tenant_id text, name text)",
          "CREATE TABLE velmorax_agent (id serial PRIMARY KEY, tenant_id text, name text)",
          "CREATE TABLE velmorax_doc (id serial PRIMARY KEY, tenant_id text, name text)",
          std::string("CREATE TABLE velmorax_doc_link (id serial PRIMARY KEY, tenant_id text, from_doc text") +
              (docLinkHasFromID ? ", from_id text)" : ")"),
          "INSERT INTO velmorax_model (created_at, updated_at, deleted_at, kind, provider, base_url, api_key, model,"
          " active) VALUES"
          " ('2020-01-01', '2020-01-02', NULL, 'chat', 'openai', 'https://a.example/v1', '" +
              kAPIKeys[0] +
              "', 'm-one', true),"
              " ('2020-01-01', '2020-01-02', '2021-01-01', 'embed', 'local', 'http://b:8080', '" +
              kAPIKeys[1] +
              "', 'm-two', true),"
              " ('2020-01-01', '2020-01-02', NULL, 'rerank', NULL, 'http://c', '" +
              kAPIKeys[2] + "', 'm-three', NULL)",
          "INSERT INTO velmorax_user (email, name) VALUES ('a@b.c', 'Ann')",
          "INSERT INTO velmorax_task (tenant_id, task_id) VALUES ('t1', 'task-1')",
          "INSERT INTO velmorax_kb (tenant_id, name) VALUES ('t1', 'kb')",
          "INSERT INTO velmorax_agent (tenant_id, name) VALUES ('t1', 'agent')",
          "INSERT INTO velmorax_doc (tenant_id, name) VALUES ('t1', 'doc')",
          "INSERT INTO velmorax_doc_link (tenant_id, from_doc) VALUES ('t1', 'doc')",
      });
}

// The lines of this part of the opening, in order.
std::vector<std::string> legacyLines(const LogCapture& log) {
  // The prefixes are disjoint (the warning has its sign before the text that the detection line
  // starts with), so a line is taken at most once. Dropping the rest of the opening's log lets the
  // tests compare exact lists.
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    for (const char* p : {"[store] 检测到", "[store] 已回灌", "[store] 双链表", kFailedPrefix, "[store] ⚠️"}) {
      if (l.rfind(p, 0) == 0) out.push_back(l);
    }
  }
  return out;
}

// A NULL would show as the word NULL, which keeps it apart from an empty string. There is no ORDER
// BY, so the results must be compared without regard to order.
const char* const kModelValuesSQL =
    "SELECT kind, coalesce(provider, 'NULL'), base_url, api_key, model, coalesce(active::text, 'NULL')"
    " FROM velmorax_model";

class LegacyTest : public pgtest::DatabaseTest {
 protected:
  // The fallback can equal no count, so a query without a value fails the comparison instead of
  // passing as 0.
  std::string rowCount(const std::string& table) { return scalar("SELECT count(*) FROM " + table).value_or("?"); }
  // Gives data_type without a length, so varchar(24) reads "character varying". The query does not
  // filter by schema, which makes it unfit for a test that has the same table name in two schemas.
  std::string idType(const std::string& table) {
    return scalar("SELECT data_type FROM information_schema.columns WHERE table_name = $1 AND column_name = 'id'",
                  {table})
        .value_or("none");
  }
};

// Both forms of isLegacySchema, the live query and the snapshot, must give the same answer for
// each id type; a database they call current must then survive an opening with the upgrades
// enabled.
TEST_F(LegacyTest, OnlyIntegerAndBigintIdsAreLegacy) {
  struct Case {
    const char* idType;  // nullptr: no model table
    bool legacy;
  };
  // serial is stored as integer and int8 as bigint, so format_type yields the two names that
  // legacyIDType accepts. smallint is an integer type too but is not accepted. Without a table the
  // query returns no row, the type stays empty and the answer is false.
  const Case cases[] = {
      {"integer", true},      {"serial", true}, {"bigint", true},   {"int8", true},   {"smallint", false},
      {"varchar(24)", false}, {"text", false},  {"numeric", false}, {nullptr, false},
  };
  orm::DB database(db::Pool::create(dsn()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idType ? c.idType : "no table");
    run("DROP TABLE IF EXISTS velmorax_model");
    if (c.idType) run(std::string("CREATE TABLE velmorax_model (id ") + c.idType + " PRIMARY KEY)");
    EXPECT_EQ(isLegacySchema(database), c.legacy);
    // The snapshot of the synchronisation answers alike.
    auto snap = orm::catalogSnapshot(database, base::Context::background(), migratedModels());
    ASSERT_TRUE(snap.has_value()) << snap.error().message();
    EXPECT_EQ(isLegacySchema(*snap), c.legacy);
  }
  // The last case leaves no velmorax_model behind, so the plain CREATE below finds the name free.
  // A case added after it with an id type would break that.
  database.pool()->close();

  // A smallint id with the upgrades enabled: nothing is dropped or logged.
  run("CREATE TABLE velmorax_model (id smallint PRIMARY KEY, kind text)");
  run("INSERT INTO velmorax_model (id, kind) VALUES (1, 'chat')");
  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn(), kLegacyOn).Enabled());
  EXPECT_THAT(legacyLines(log), IsEmpty());
  // The concatenation reads the same whether id is a number or text, so this checks the row itself
  // and not the column's type.
  EXPECT_EQ(scalar("SELECT id || ' ' || kind FROM velmorax_model"), "1 chat");
}

// The old document-link table also lacks from_id here, yet the integer-id warning is the sole
// line: neither upgrade runs, and the link table gets no warning of its own.
TEST_F(LegacyTest, DisabledUpgradesWarnOnceAndKeepEverything) {
  buildLegacy(dsn());
  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  EXPECT_THAT(legacyLines(log), ElementsAre(kWarningLine));
  EXPECT_EQ(rowCount("velmorax_model"), "3");
  EXPECT_EQ(idType("velmorax_model"), "integer");
  for (const auto& t : kOtherTables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(rowCount(t), "1");
    // Stated as "not character varying" because the old types differ: velmorax_kb has a bigserial
    // id, the others serial.
    EXPECT_NE(idType(t), "character varying");
  }
}

TEST_F(LegacyTest, EnabledUpgradeKeepsTheModelRowsUnderNewIdsAndEmptiesTheOthers) {
  buildLegacy(dsn());
  // The seeded model rows are dated 2020, so a created_at or updated_at at or after this moment
  // can only come from the re-insert, not from a copied value.
  const std::string before = scalar("SELECT now()::text").value();
  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn(), kLegacyOn).Enabled());

  // The link table had no from_id, but the integer-id upgrade has already dropped it along with
  // the others, so the separate link upgrade finds nothing to do and logs no line.
  EXPECT_THAT(legacyLines(log), ElementsAre(kDetectionLine, "[store] 已回灌 3 条模型配置（新雪花 id）"));
  EXPECT_EQ(idType("velmorax_model"), "character varying");
  // In the third row textOf turned the NULL provider into an empty string, hence the two spaces
  // after rerank, and boolOf turned the NULL active into false.
  EXPECT_THAT(testutil::lines(dsn(), kModelValuesSQL),
              UnorderedElementsAre("chat openai https://a.example/v1 " + kAPIKeys[0] + " m-one true",
                                   "embed local http://b:8080 " + kAPIKeys[1] + " m-two true",
                                   "rerank  http://c " + kAPIKeys[2] + " m-three false"));
  // New ids and times; the soft-deleted row comes back live.
  const auto rows = run("SELECT id, created_at >= $1::timestamptz, updated_at >= $1::timestamptz,"
                        " deleted_at IS NULL FROM velmorax_model",
                        {before})
                        .rows;
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    // Nineteen digits without a leading zero, which the old ids 1 to 3 cannot match.
    EXPECT_THAT(r[0].value_or(""), MatchesRegex("[1-9][0-9]{18}"));
    EXPECT_EQ(r[1], "t");
    EXPECT_EQ(r[2], "t");
    EXPECT_EQ(r[3], "t");
  }
  // The upgrade's transaction re-creates velmorax_model alone; these six come back empty, with
  // text ids, from the schema synchronisation later in the same opening.
  for (const auto& t : kOtherTables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(rowCount(t), "0");
    EXPECT_EQ(idType(t), "character varying");
  }
  // The database is current now: a later start leaves it alone.
  log.clear();
  // The id column is now character varying, which legacyIDType rejects, so the upgrade returns
  // None before it logs or drops anything.
  ASSERT_TRUE(OpenPostgres(dsn(), kLegacyOn).Enabled());
  EXPECT_THAT(legacyLines(log), IsEmpty());
  EXPECT_EQ(rowCount("velmorax_model"), "3");
}

TEST_F(LegacyTest, CopiedValuesAreTextOrBooleanOrElseEmpty) {
  // kind is not text, model is jsonb, active is text, base_url is missing.
  run("CREATE TABLE velmorax_model (id integer PRIMARY KEY, kind integer, provider varchar(8), api_key text,"
      " model jsonb, active text)");
  // Cells are copied by type category, not by how they look: the integer kind and the jsonb model
  // become empty, and the text 'true' in active becomes false because its column is not boolean.
  // provider and api_key are string types and are kept.
  run("INSERT INTO velmorax_model VALUES (1, 5, 'prov', 'sk-key', '\"m\"', 'true')");
  orm::DB database(db::Pool::create(dsn()));
  LogCapture log;
  // Called directly, without an opening, on a database that has just the model table. The upgrade
  // gets through its other six drops because they say IF EXISTS.
  migrateLegacyIntIDs(database);
  database.pool()->close();
  EXPECT_THAT(log.lines(), Contains("[store] 已回灌 1 条模型配置（新雪花 id）"));
  // Concatenation with NULL gives NULL, so a full line also proves that each missing or unsuitable
  // value was stored as an empty string and not as NULL.
  EXPECT_THAT(testutil::lines(dsn(),
                              "SELECT '[' || kind || '|' || provider || '|' || base_url || '|' || api_key"
                              " || '|' || model || '|' || active || ']' FROM velmorax_model"),
              ElementsAre("[|prov||sk-key||false]"));
}

TEST_F(LegacyTest, AFailedUpgradeRollsBackAndLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string modelTable;  // where the saved rows are afterwards
    const char* step;        // named in the failure line
    const char* cause;
    bool lockModelTable = false;  // another session holds velmorax_model locked
  };
  // The first two cases fail at a re-insert, after all seven drops, and the third at the read,
  // before any. The read has no ORDER BY and an UPDATE writes a new row version, so the first case
  // names just the total; in the second the changed row was already last, hence 3/3. Its key has
  // 18 + 240 = 258 characters.
  const Case cases[] = {
      {"kind longer than the new column",
       {"UPDATE velmorax_model SET kind = repeat('k', 17) WHERE kind = 'embed'"},
       "velmorax_model",
       "/3 条模型配置",
       "(SQLSTATE 22001)"},
      {"API key longer than the new column",
       {"UPDATE velmorax_model SET api_key = api_key || repeat('z', 240) WHERE kind = 'rerank'"},
       "velmorax_model",
       "回灌第 3/3 条模型配置",
       "(SQLSTATE 22001)"},
      {"model table that cannot be read (locked, and a lock timeout)",
       {},
       "velmorax_model",
       "读取 velmorax_model",
       "(SQLSTATE 55P03)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A database of its own for each case, so that rows altered by one setup cannot reach the
    // next. The fixture's run and scalar do not look at it, which is why the checks below pass its
    // connection string.
    auto temp = pgtest::TempDatabase::create();
    ASSERT_TRUE(temp.has_value());
    const std::string d = (*temp)->dsn();
    buildLegacy(d);
    runAll(d, c.setup);
    // The whole row as text, so a change in any column shows, including ids and times. The ids are
    // still integers here, which makes the order numeric.
    const std::string modelRowsSQL = "SELECT m::text FROM " + c.modelTable + " m ORDER BY id";
    const auto columns = testutil::catalogColumns(d);
    const auto indexes = testutil::catalogIndexes(d);
    const auto modelRows = testutil::lines(d, modelRowsSQL);
    ASSERT_EQ(modelRows.size(), 3u);

    std::unique_ptr<db::Conn> holder;
    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, and it lasts as long as the holder's
    // transaction stays open.
    if (c.lockModelTable) {
      auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
      auto h = db::Conn::open(d, ctx);
      ASSERT_TRUE(h.has_value()) << h.error().message();
      holder = std::move(*h);
      ASSERT_TRUE(holder->exec(ctx, "BEGIN").has_value());
      ASSERT_TRUE(holder->exec(ctx, "LOCK TABLE velmorax_model IN ACCESS EXCLUSIVE MODE").has_value());
    }
    // The upgrade reads the rows with a plain query that carries no lock bound, under a context
    // without a deadline. The session's own lock_timeout of 300 ms is what ends the wait; without
    // it the test would hang on its own holder.
    orm::DB database(db::Pool::create(c.lockModelTable ? d + " options='-c lock_timeout=300'" : d));
    LogCapture log;
    EXPECT_EQ(migrateLegacyIntIDs(database), LegacyUpgrade::RolledBack);
    database.pool()->close();
    // Closing the holder ends its transaction and frees the table; the comparisons below read
    // velmorax_model and would wait for that lock otherwise.
    holder.reset();

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kDetectionLine);
    EXPECT_THAT(lines[1], StartsWith(kFailedPrefix));
    EXPECT_THAT(lines[1], HasSubstr(c.step));
    EXPECT_THAT(lines[1], HasSubstr(c.cause));
    // The first two are pieces of the seeded API keys and the last of the padding in the second
    // case. Values read from the table must be removed from the server's message before it is
    // logged.
    for (const char* secret : {"c2VhbGVk", "sk-plain", "zzzz"}) EXPECT_THAT(lines[1], Not(HasSubstr(secret)));
    // DDL is transactional in PostgreSQL, so the rollback must bring back the dropped tables with
    // their old columns and indexes, not just their rows.
    EXPECT_EQ(testutil::catalogColumns(d), columns);
    EXPECT_EQ(testutil::catalogIndexes(d), indexes);
    EXPECT_EQ(testutil::lines(d, modelRowsSQL), modelRows);
    for (const auto& t : kOtherTables) {
      EXPECT_THAT(testutil::lines(d, "SELECT count(*) FROM " + t), ElementsAre("1")) << t;
    }
  }
}

TEST_F(LegacyTest, AFailedUpgradeDuringOpeningKeepsTheRowsAndTheOpeningGoesOn) {
  buildLegacy(dsn(), /*docLinkHasFromID=*/true);
  // 65 characters do not fit the new model column, so the upgrade fails at a re-insert, when the
  // old tables are already dropped inside its transaction.
  run("UPDATE velmorax_model SET model = repeat('m', 65) WHERE kind = 'chat'");
  LogCapture log;
  (void)OpenPostgres(dsn(), kLegacyOn);
  const auto lines = legacyLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kDetectionLine);
  EXPECT_THAT(lines[1], StartsWith(kFailedPrefix));
  // The runner went on to its synchronisation (which cannot shrink the
  // legacy model column either, so the handle is degraded).
  EXPECT_THAT(log.starting("[store] postgres 迁移失败，降级运行: "), ElementsAre(HasSubstr("22001")));
  EXPECT_EQ(idType("velmorax_model"), "integer");
  EXPECT_EQ(rowCount("velmorax_model"), "3");
  for (const auto& t : kOtherTables) EXPECT_EQ(rowCount(t), "1") << t;
}

// Only the current schema counts: a velmorax_model of another schema is
// neither warned about nor upgraded, whichever schema information_schema
// would list first, and a legacy table here is found whatever the others hold.
TEST_F(LegacyTest, OnlyTheCurrentSchemaDecides) {
  struct Case {
    const char* name;
    bool legacyHere;     // the current schema is of the old shape (else current)
    const char* backup;  // the id type of backup.velmorax_model
    bool enabled;
  };
  const Case cases[] = {
      {"current here, legacy in backup, upgrades enabled", false, "integer", true},
      {"current here, legacy in backup, upgrades disabled", false, "bigint", false},
      {"legacy here, current in backup, upgrades disabled", true, "varchar(24)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto temp = pgtest::TempDatabase::create();
    ASSERT_TRUE(temp.has_value());
    const std::string d = (*temp)->dsn();
    // The quoted '7' is an untyped literal, so the one INSERT works for the integer, bigint and
    // varchar ids of the cases.
    runAll(d, {"CREATE SCHEMA backup",
               std::string("CREATE TABLE backup.velmorax_model (id ") + c.backup + " PRIMARY KEY, kind text)",
               "INSERT INTO backup.velmorax_model VALUES ('7', 'backup')"});
    if (c.legacyHere) {
      buildLegacy(d);
    } else {
      ASSERT_TRUE(OpenPostgres(d).Enabled());
      runAll(d, {"INSERT INTO velmorax_model (id, kind, api_key) VALUES ('1', 'chat', 'sk-x')",
                 "INSERT INTO velmorax_user (id, email) VALUES ('2', 'a@b.c')",
                 "INSERT INTO velmorax_doc (id, name) VALUES ('3', 'd')",
                 "INSERT INTO velmorax_doc_link (id, from_id) VALUES ('4', 'd')"});
    }
    // Names public explicitly and reads the catalogue: a lookup by table name alone could return
    // the type of the table in backup.
    const std::string idHere =
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'public.velmorax_model'::regclass"
        " AND attname = 'id'";
    const auto typeBefore = testutil::lines(d, idHere);
    const auto modelBefore = testutil::lines(d, "SELECT id || kind FROM public.velmorax_model ORDER BY id");
    // The second start checks that the first left nothing behind that changes the decision; a
    // legacy database is warned about again at each start.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      LogCapture log;
      ASSERT_TRUE(OpenPostgres(d, OpenOptions{.allowLegacy = c.enabled}).Enabled());
      EXPECT_EQ(legacyLines(log), c.legacyHere ? std::vector<std::string>{kWarningLine} : std::vector<std::string>{});
      EXPECT_EQ(testutil::lines(d, idHere), typeBefore);
      EXPECT_EQ(testutil::lines(d, "SELECT id || kind FROM public.velmorax_model ORDER BY id"), modelBefore);
      for (const auto& t : kOtherTables) {
        // buildLegacy fills all six tables, while the branch for a current database inserts into
        // three, so velmorax_task, velmorax_kb and velmorax_agent are expected to be empty there.
        const bool seeded = c.legacyHere || t == "velmorax_user" || t == "velmorax_doc" || t == "velmorax_doc_link";
        EXPECT_THAT(testutil::lines(d, "SELECT count(*) FROM public." + t), ElementsAre(seeded ? "1" : "0")) << t;
      }
      EXPECT_THAT(testutil::lines(d, "SELECT id || kind FROM backup.velmorax_model"), ElementsAre("7backup"));
    }
  }
}

// After a rolled-back integer-id upgrade the database stays as it was: the
// old document-link table is not dropped in the same start either.
TEST_F(LegacyTest, RolledBackUpgradeLeavesTheOldDocLinkTable) {
  buildLegacy(dsn(), /*docLinkHasFromID=*/false);
  run("UPDATE velmorax_model SET kind = repeat('k', 17) WHERE kind = 'embed'");
  LogCapture log;
  (void)OpenPostgres(dsn(), kLegacyOn);
  const auto lines = legacyLines(log);
  // Exactly two lines: a third one for the link table would mean that its upgrade ran after the
  // rollback.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], kDetectionLine);
  EXPECT_THAT(lines[1], StartsWith(kFailedPrefix));
  EXPECT_EQ(rowCount("velmorax_doc_link"), "1");
  // from_doc belongs to the old table and is absent from one the synchronisation creates, so
  // finding it shows that the table itself survived.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'velmorax_doc_link'"
                   " AND column_name = 'from_doc'"),
            "1");
  EXPECT_EQ(rowCount("velmorax_model"), "3");
  for (const auto& t : kOtherTables) EXPECT_EQ(rowCount(t), "1") << t;
}

TEST_F(LegacyTest, CurrentDatabaseIsLeftAloneWithTheUpgradesEnabled) {
  // The first opening creates the current schema, so the second one meets real current tables with
  // rows in them.
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  run("INSERT INTO velmorax_model (id, kind, api_key) VALUES ('1', 'chat', 'sk-x')");
  run("INSERT INTO velmorax_user (id, email) VALUES ('2', 'a@b.c')");
  run("INSERT INTO velmorax_doc_link (id, from_id) VALUES ('3', 'd')");
  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn(), kLegacyOn).Enabled());
  EXPECT_THAT(legacyLines(log), IsEmpty());
  EXPECT_EQ(scalar("SELECT kind || api_key FROM velmorax_model WHERE id = '1'"), "chatsk-x");
  EXPECT_EQ(rowCount("velmorax_user"), "1");
  EXPECT_EQ(rowCount("velmorax_doc_link"), "1");
}

TEST_F(LegacyTest, DocLinkTableWithoutFromIDIsRebuiltOnlyWhenEnabled) {
  // Brings every table to the current shape first. The model id is then not an integer, so the
  // link table's missing from_id is the one thing left for an upgrade to act on.
  ASSERT_TRUE(OpenPostgres(dsn()).Enabled());
  struct Case {
    const char* name;
    bool enabled;
    bool hasFromID;
    bool rebuilt;
  };
  const Case cases[] = {
      {"old table, enabled", true, false, true},
      {"table with from_id, enabled", true, true, false},
      {"old table, disabled", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DROP TABLE velmorax_doc_link");
    run(std::string("CREATE TABLE velmorax_doc_link (id varchar(24) PRIMARY KEY, tenant_id varchar(64),"
                    " from_doc varchar(160)") +
        (c.hasFromID ? ", from_id varchar(24))" : ")"));
    run("INSERT INTO velmorax_doc_link (id, from_doc) VALUES ('1', 'doc')");
    LogCapture log;
    ASSERT_TRUE(OpenPostgres(dsn(), OpenOptions{.allowLegacy = c.enabled}).Enabled());
    // An old link table with the upgrades disabled is passed over in silence, since the warning
    // concerns integer ids.
    EXPECT_EQ(legacyLines(log), c.rebuilt ? std::vector<std::string>{kDocLinkLine} : std::vector<std::string>{});
    EXPECT_EQ(rowCount("velmorax_doc_link"), c.rebuilt ? "0" : "1");
    // Either way the synchronisation brings the current columns.
    EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'velmorax_doc_link'"
                     " AND column_name IN ('from_id', 'to_id', 'to_name', 'kb', 'deleted_at')"),
              "5");
    // The synchronisation adds missing columns but leaves from_doc in place, so its absence marks
    // a table that was dropped and created anew.
    EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'velmorax_doc_link'"
                     " AND column_name = 'from_doc'"),
              c.rebuilt ? "0" : "1");
  }
}

#ifdef MIRASOL_BIN
// mirasol run as a child with the upgrades enabled.
proctest::Child startMirasol(const std::string& dsn) {
  // The child gets the permission through the environment, where "1" is one of the values that
  // allowLegacyMigration accepts; the other tests set the option directly.
  return proctest::Child({MIRASOL_BIN}, proctest::inheritEnv({"POSTGRES_DSN", "VOLC_*", "ALLOW_LEGACY_SCHEMA_MIGRATION",
                                                              "VELMORAX_SECRET_KEY", "DB_MAX_OPEN_CONNS",
                                                              "DB_MAX_IDLE_CONNS", "DB_STATEMENT_TIMEOUT"},
                                                             {{"POSTGRES_DSN", dsn},
                                                              {"VOLC_API_KEY", "sk-test"},
                                                              {"VELMORAX_SECRET_KEY", "legacy-test-passphrase"},
                                                              {"ALLOW_LEGACY_SCHEMA_MIGRATION", "1"}}));
}

// Polls `sql` until it yields `want` (30 s at most).
bool eventually(const std::string& dsn, const std::string& sql, const db::Params& params, const std::string& want) {
  // A failed query counts as "not yet" and is tried again, so false can also mean that the query
  // never succeeded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto r = pgtest::runOn(dsn, sql, params);
    if (r && r->scalar() == db::Value(want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(LegacyTest, KilledMidwayTheUpgradeLeavesEveryModelRowForTheRerun) {
  buildLegacy(dsn());
  // Another session holds velmorax_task, so the upgrade stalls on its drop,
  // after velmorax_model has been dropped.
  auto blocker = db::Conn::open(dsn(), base::Context::background().withTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(blocker.has_value());
  const auto bg = base::Context::background().withTimeout(std::chrono::seconds(10));
  ASSERT_TRUE((*blocker)->exec(bg, "BEGIN").has_value());
  // ACCESS SHARE is the weakest table lock and conflicts just with ACCESS EXCLUSIVE, which DROP
  // TABLE needs. The drop order puts velmorax_task sixth, so five tables including velmorax_model
  // are already dropped, uncommitted, when the upgrade stalls.
  ASSERT_TRUE((*blocker)->exec(bg, "LOCK TABLE velmorax_task IN ACCESS SHARE MODE").has_value());

  proctest::Child mirasol = startMirasol(dsn());
  ASSERT_TRUE(mirasol.started());
  const std::string stalled =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'"
      " AND query LIKE 'DROP TABLE IF EXISTS velmorax_task%'";
  // The result is kept and asserted later, so that the child is killed and waited for even when
  // the stall was never seen.
  const bool reached = eventually("", stalled, {dbName()}, "1");
  // SIGKILL leaves the process no chance to roll back; the server itself has to discard the open
  // transaction once the connection is gone.
  mirasol.kill(SIGKILL);
  const proctest::Status status = mirasol.wait(std::chrono::seconds(30));
  ASSERT_FALSE(status.timedOut);
  ASSERT_TRUE(reached) << "the upgrade never reached the drop of velmorax_task";
  EXPECT_NE(status.signal, 0);

  ASSERT_TRUE((*blocker)->exec(bg, "ROLLBACK").has_value());
  // The blocker's own session is in this database too and would keep the count below from reaching
  // 0.
  blocker->reset();
  // The killed process's session ends once it gets past the lock.
  ASSERT_TRUE(eventually("", "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {dbName()}, "0"));
  // Reached after the killed session is gone: while it lasted, its uncommitted drops held locks
  // that would block these reads.
  EXPECT_EQ(idType("velmorax_model"), "integer");
  EXPECT_EQ(rowCount("velmorax_model"), "3");
  for (const auto& t : kOtherTables) EXPECT_EQ(rowCount(t), "1") << t;

  LogCapture log;
  ASSERT_TRUE(OpenPostgres(dsn(), kLegacyOn).Enabled());
  EXPECT_THAT(legacyLines(log), ElementsAre(kDetectionLine, "[store] 已回灌 3 条模型配置（新雪花 id）"));
  // Three live rows, the formerly soft-deleted one among them, show that the rerun started from
  // the full set of old rows.
  EXPECT_THAT(testutil::lines(dsn(), "SELECT api_key FROM velmorax_model WHERE deleted_at IS NULL"),
              UnorderedElementsAre(kAPIKeys[0], kAPIKeys[1], kAPIKeys[2]));
}
#endif

}  // namespace
}  // namespace store
