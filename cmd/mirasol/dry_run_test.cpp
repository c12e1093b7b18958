// The dry run's plan against databases of every shape: the plan changes
// nothing (catalogue and rows the same, only reads sent), and the runner
// then sends exactly the statements the plan showed.
#include "cmd/mirasol/dry_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/store/migrate.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/migration_lock.h"
#include "internal/store/pgsql.h"
#include "internal/store/plan.h"
#include "internal/store/store_testutil.h"
#include "tests/pg/pgtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassphrase = "mirasol-test-passphrase";  // as in mirasol_test.cpp
constexpr const char* kKey = "voice_config";
// The line renderPlan must write for the seeded duplicates: refs r and s occur twice each, which
// makes 2 groups. The grant with an empty ref falls outside the index's WHERE and is not counted.
constexpr const char* kDuplicateLine =
    "      ⚠️ 会失败：velmorax_credit_ledger (kind, ref) WHERE kind = 'grant' AND ref <> '' 上有 2 "
    "组重复，"
    "唯一索引建不起来；之后的迁移本次不会执行（下次启动重试）\n";

std::vector<std::string> linesOf(db::Conn& conn, const std::string& sql) {
  auto r = conn.exec(base::Context::background().withTimeout(std::chrono::seconds(10)), sql);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failure
  // the caller gets an empty list.
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  std::vector<std::string> out;
  if (!r) return out;
  // Only the first column is kept, so queries passed here must put all they want compared into one
  // column.
  for (const auto& row : r->rows) out.push_back(row.empty() ? "" : row[0].value_or("NULL"));
  return out;
}

// Every relation of the current schema, every column (information_schema)
// and index (pg_indexes), then every row of every table: what a dry run must
// leave exactly as it was.
std::vector<std::string> stateOf(db::Conn& conn) {
  // The three catalogue queries are joined and sorted as one, so that two snapshots can be
  // compared as plain vectors. concat_ws skips nulls: a column without a default just has a
  // shorter line.
  std::vector<std::string> out = linesOf(
      conn,
      "SELECT * FROM (SELECT 'relation ' || c.relname || ' ' || c.relkind::text FROM pg_class c"
      " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema()"
      " UNION ALL SELECT concat_ws(' ', 'column', table_name, column_name, data_type, character_maximum_length,"
      " is_nullable, column_default) FROM information_schema.columns WHERE table_schema = current_schema()"
      " UNION ALL SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = current_schema()) s ORDER BY 1");
  std::string rows;
  for (const std::string& table :
       linesOf(conn, "SELECT tablename FROM pg_tables WHERE schemaname = current_schema() ORDER BY 1")) {
    // One SELECT for each table, joined by UNION ALL. row_to_json makes every row a single text
    // whatever its columns are, and the table name in front tells equal rows of different tables
    // apart.
    rows +=
        (rows.empty() ? "" : " UNION ALL ") + ("SELECT '" + table + " ' || row_to_json(t)::text FROM " + table + " t");
  }
  // A database without tables leaves the query empty, and then nothing is sent.
  if (!rows.empty()) {
    for (auto& l : linesOf(conn, rows + " ORDER BY 1")) out.push_back(std::move(l));
  }
  return out;
}

// The statements a database sends, from now on.
class Recorder {
 public:
  explicit Recorder(orm::DB& database) : db_(database) {
    // The lambda keeps `this`, so the Recorder must stay where it is for as long as the observer
    // is set.
    db_.setStatementObserver([this](std::string_view sql) {
      base::MutexLock lock(mu_);
      sql_.emplace_back(sql);
    });
  }
  // Takes the observer away before sql_ and mu_ are gone. The database must outlive the Recorder,
  // which the test ensures by declaring it first.
  ~Recorder() { db_.setStatementObserver({}); }
  std::vector<std::string> take() {
    base::MutexLock lock(mu_);
    // Moves the list out, so the next take() returns only what was sent since. The test uses this
    // to separate the plan's reads from the run's statements.
    return std::move(sql_);
  }

 private:
  orm::DB& db_;
  base::Mutex mu_;
  std::vector<std::string> sql_ GUARDED_BY(mu_);
};

// With position 0 rfind tries the start of the string only and does not search further.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// What a plan says the runner will send that changes something, in order.
// The integer-id upgrade sends a DROP for each of its tables; the plan lists
// those that exist (`existing`), the others change nothing.
std::vector<std::string> plannedChanges(const store::OpeningPlan& plan) {
  // The order of these blocks matters: the result is compared as a vector with what the run really
  // sent, so it must follow the runner's sequence of legacy upgrade, link table, synchronisation
  // and numbered migrations.
  std::vector<std::string> out;
  for (const auto& d : plan.legacy.drops) out.push_back("DROP TABLE IF EXISTS " + d.table + " CASCADE");
  for (const auto& s : plan.legacy.rebuild) out.push_back(s.sql);
  if (plan.legacy.docLinkDrop) out.push_back("DROP TABLE IF EXISTS " + plan.legacy.docLinkDrop->table + " CASCADE");
  for (const auto& s : plan.sync) out.push_back(s.sql);
  for (const auto& m : plan.migrations) {
    // A run stops before a blocked migration, so none of its statements are expected.
    if (m.blocked) continue;
    // The statements of a migration that will fail are expected too, since the failing one is
    // still sent.
    out.insert(out.end(), m.statements.begin(), m.statements.end());
    // A concurrent build that the duplicates make fail leaves an INVALID
    // index, which the run drops at once.
    const std::string concurrent = "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS ";
    if (m.duplicateGroups > 0 && !m.statements.empty() && startsWith(m.statements.back(), concurrent)) {
      const std::string& sql = m.statements.back();
      // The index name runs from the end of the prefix to the next space: "idx_x ON t" after the
      // prefix gives idx_x.
      const std::string name = sql.substr(concurrent.size(), sql.find(' ', concurrent.size()) - concurrent.size());
      out.push_back("DROP INDEX CONCURRENTLY IF EXISTS \"" + name + "\"");
    }
  }
  return out;
}

std::vector<std::string> sentChanges(const std::vector<std::string>& sent, const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& s : sent) {
    if (startsWith(s, "DROP TABLE IF EXISTS ")) {
      // 21 is the length of "DROP TABLE IF EXISTS ", so the name is what stands between there and
      // the next space.
      const std::string table = s.substr(21, s.find(' ', 21) - 21);
      // stateOf writes an ordinary table as "relation <name> r". A DROP for a table that was not
      // there before is skipped, because the plan does not list it either.
      if (std::find(before.begin(), before.end(), "relation " + table + " r") == before.end()) continue;
    }
    // Statements that begin otherwise, such as SELECT, BEGIN or INSERT, stay out of the
    // comparison.
    if (startsWith(s, "CREATE ") || startsWith(s, "ALTER ") || startsWith(s, "DROP ") || startsWith(s, "UPDATE ")) {
      out.push_back(s);
    }
  }
  return out;
}

voice::Config config(std::string key, std::string asr, std::string tts, std::string voice) {
  voice::Config c;
  c.APIKey = std::move(key);
  c.ASRResourceID = std::move(asr);
  c.TTSResourceID = std::move(tts);
  c.TTSVoiceType = std::move(voice);
  return c;
}

// Stores `cfg` as a run does: the store opened (which migrates), the sealed
// record upserted.
void storeSetting(const std::string& dsn, const voice::Config& cfg) {
  const store::Postgres pg = store::OpenPostgres(dsn);
  // A failed ASSERT leaves only this function; the calling test goes on and meets the missing
  // setting later.
  ASSERT_TRUE(pg.Enabled());
  // `cfg` itself stays plain, so the caller can hand the same value to renderPlan as the wanted
  // record.
  auto sealed = cfg.EncryptedForStore();
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(pg.SetSetting(base::Context::background(), kKey, sealed->toJSON()));
}

// The old shape: integer ids; a document-link table without from_id; two
// model rows and one user.
const std::vector<std::string> kLegacyShape = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long statements are split literals on purpose
    "CREATE TABLE velmorax_model (id serial PRIMARY KEY, kind text, provider text, base_url text,"
    " api_key text, model text, active boolean)",
    "INSERT INTO velmorax_model (kind, provider, api_key, model, active) VALUES"
    " ('chat', 'p', 'sk-model-one', 'm1', true), ('embed', 'q', 'sk-model-two', 'm2', NULL)",
    "CREATE TABLE velmorax_user (id serial PRIMARY KEY, email text)",
    "INSERT INTO velmorax_user (email) VALUES ('a@example.com')",
    "CREATE TABLE velmorax_doc_link (id serial PRIMARY KEY, from_doc text)",
};

class DryRunTest : public ::testing::Test {
 protected:
  // Set before the first test, because secrets::Decrypt reads the passphrase at its first use and
  // would not see a later value. The last argument replaces a value that the environment already
  // has.
  static void SetUpTestSuite() { ::setenv("VELMORAX_SECRET_KEY", kPassphrase, 1); }
};

// Each case prepares its own database, renders the plan and checks its text, then checks that
// state and log are untouched. Only after that does the real run happen, with its statements held
// against the plan. At the end the wanted setting is stored and a second plan must find nothing
// left, except where a migration keeps failing.
TEST_F(DryRunTest, ThePlanChangesNothingAndTheRunDoesWhatItSaid) {
  const voice::Config v1 = config("sk-one", "asr-1", "tts-1", "v1");
  struct Case {
    const char* name;
    bool upToDate;                 // the current shape and v1 stored first
    std::vector<std::string> sql;  // then these
    bool allowLegacy;
    voice::Config wanted;
    std::vector<std::string> says;  // lines of the plan, in order
    bool pending;
    bool pendingAfterRun;  // a numbered migration still fails
  };
  // Placed in a case's list as an anchor: as the texts are searched in order, what follows it must
  // appear after this heading.
  const std::string syncHead = "表结构同步：\n";
  // Some totals worth knowing: dropping the email column takes its unique index along, hence 2 DDL
  // statements. The soft-deleted setting counts 2, for the deletion and for the plain key. Where
  // an expected text stops at "DDL ", the number is left open, so a change in the number of schema
  // statements does not break the case.
  const Case cases[] = {
      {"empty database",
       false,
       {},
       false,
       v1,
       {"   不是旧整型 id 库，无需升级\n", syncHead, "   CREATE TABLE IF NOT EXISTS \"velmorax_user\" (",
        "   #1 ledger_grant_ref_unique\n", "   #4 user_wechat_openid_unique\n", "   尚无此设置，运行会新建\n",
        "   asr_resource_id：（无） → \"asr-1\"\n", "   api_key：运行会写入（加密形式）\n",
        "汇总：有待执行的改动（DDL "},
       true,
       false},
      {"dropped column",
       true,
       {"ALTER TABLE velmorax_user DROP COLUMN email"},
       false,
       v1,
       {syncHead,
        "   ALTER TABLE \"velmorax_user\" ADD COLUMN IF NOT EXISTS \"email\" varchar(255)\n"
        "   CREATE UNIQUE INDEX IF NOT EXISTS \"idx_velmorax_user_email\" ON \"velmorax_user\" (\"email\")\n"
        "版本化迁移：\n   全部已应用\n",
        "汇总：有待执行的改动（DDL 2 条）\n"},
       true,
       false},
      {"changed index and column type",
       true,
       {"ALTER INDEX idx_velmorax_setting_key RENAME TO setting_key_old",
        "ALTER TABLE velmorax_tenant ALTER COLUMN credit_balance_micro TYPE integer"},
       false,
       v1,
       {"   ALTER TABLE \"velmorax_tenant\" ALTER COLUMN \"credit_balance_micro\" TYPE bigint\n",
        "   CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS \"idx_velmorax_setting_key\" ON \"velmorax_setting\" "
        "(\"key\")\n",
        "汇总：有待执行的改动（DDL 2 条）\n"},
       true,
       false},
      {"duplicate grant refs, two migrations not applied, lock held elsewhere",
       true,
       {"DROP INDEX idx_ledger_grant_ref", "DELETE FROM velmorax_schema_migration WHERE id IN (1, 3)",
        "INSERT INTO velmorax_tenant (id, slug, credit_balance_micro) VALUES ('t1', 't1', NULL), ('t2', 't2', 5)",
        "INSERT INTO velmorax_credit_ledger (id, kind, ref) VALUES ('1', 'grant', 'r'), ('2', 'grant', 'r'),"
        " ('3', 'grant', 's'), ('4', 'grant', 's'), ('5', 'grant', '')"},
       false,
       v1,
       {"⚠️ 另一个启动进程正持有迁移锁（advisory lock 20260721，pid ", "   无需改动\n",
        "   #1 ledger_grant_ref_unique\n", kDuplicateLine, "   #3 backfill_null_tenant_balance\n",
        "      前面的迁移会失败，这一条本次不会执行\n", "汇总：有待执行的改动（版本化迁移 2 个）\n"},
       true,
       true},
      {"legacy database, switch off",
       false,
       kLegacyShape,
       false,
       v1,
       {"   检测到旧整型 id 库；ALLOW_LEGACY_SCHEMA_MIGRATION 未开，不升级，运行会记录警告：\n   " +
            std::string(store::legacyWarningText()) + "\n表结构同步：\n",
        "   ALTER TABLE \"velmorax_model\" ADD COLUMN IF NOT EXISTS \"created_at\" timestamptz"},
       true,
       false},
      {"legacy database, switch on",
       false,
       kLegacyShape,
       true,
       v1,
       {"   检测到旧整型 id 库；ALLOW_LEGACY_SCHEMA_MIGRATION 已开，运行会在一个事务内 DROP 这些表：\n"
        "      velmorax_doc_link（0 行）\n      velmorax_model（2 行）\n      velmorax_user（1 行）\n"
        "   保留 2 条模型配置（新雪花 id 回灌），重建 velmorax_model：\n"
        "      CREATE TABLE IF NOT EXISTS \"velmorax_model\" (",
        "   其余被 DROP 的表由表结构同步重建为空表\n表结构同步：\n   CREATE TABLE IF NOT EXISTS \"velmorax_user\" (",
        "汇总：有待执行的改动（旧 schema 升级 DROP 3 张表，DDL "},
       true,
       false},
      {"old document-link table, switch on",
       true,
       {"DROP TABLE velmorax_doc_link", "CREATE TABLE velmorax_doc_link (id varchar(24) PRIMARY KEY, from_doc text)",
        "INSERT INTO velmorax_doc_link VALUES ('1', 'a'), ('2', 'b')"},
       true,
       v1,
       {"   不是旧整型 id 库，无需升级\n"
        "   旧双链表 velmorax_doc_link 缺 from_id：运行会 DROP（2 行），再由表结构同步重建为空表\n"
        "表结构同步：\n   CREATE TABLE IF NOT EXISTS \"velmorax_doc_link\" (",
        "汇总：有待执行的改动（重建 velmorax_doc_link，DDL "},
       true,
       false},
      {"changed voice",
       true,
       {},
       false,
       config("sk-one", "asr-1", "tts-1", "v2 \"新\""),
       {"   asr_resource_id：\"asr-1\"（不变）\n   tts_resource_id：\"tts-1\"（不变）\n"
        "   tts_voice_type：\"v1\" → \"v2 \\\"新\\\"\"\n   api_key：不变\n汇总：有待执行的改动（设置 1 处）\n"},
       true,
       false},
      {"changed key",
       true,
       {},
       false,
       config("sk-two", "asr-1", "tts-1", "v1"),
       {"   api_key：已变\n汇总：有待执行的改动（设置 1 处）\n"},
       true,
       false},
      {"soft-deleted setting with a plain key",
       true,
       {"UPDATE velmorax_setting SET deleted_at = now(), value = "
        "'{\"api_key\":\"sk-one\",\"asr_resource_id\":\"asr-1\",\"tts_resource_id\":\"tts-1\",\"tts_voice_type\":"
        "\"v1\"}'"},
       false,
       v1,
       {"   该设置已软删，运行会重新启用\n", "   api_key：不变（库中为明文，运行会改存加密形式）\n",
        "汇总：有待执行的改动（设置 2 处）\n"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testutil::LogCapture log;
    // A fresh database for each case keeps them independent. It is declared before the
    // connections, so it is destroyed after them.
    auto tmp = pgtest::TempDatabase::create();
    ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
    const std::string dsn = (*tmp)->dsn();
    // Connecting must leave the schema alone: the empty-database case expects the plan to list
    // every table as still to be created.
    auto database = store::connectPostgres(dsn, {});
    ASSERT_TRUE(database.has_value()) << database.error().message();
    orm::DB& db = **database;
    // Goes through a store of its own, which migrates first; the case's statements then damage
    // that current shape.
    if (c.upToDate) storeSetting(dsn, v1);
    // A second connection for setup and snapshots. The Recorder watches `db` alone, so these
    // queries never show up among the plan's statements.
    auto inspector = db::Conn::open(dsn, base::Context::background().withTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(inspector.has_value());
    for (const auto& sql : c.sql) {
      auto r = (*inspector)->exec(base::Context::background(), sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
    // Whether a table holds rows is read from the catalogue and from the
    // statistics, which a session reports some time after its writes: the
    // catalogue's figures, set here, make the plan's answer and the run's the
    // same, whenever the statistics arrive.
    ASSERT_TRUE((*inspector)->exec(base::Context::background(), "ANALYZE").has_value());
    // Another starter's lock: the plan says so and does not wait for it.
    std::unique_ptr<db::Conn> holder;
    // Chosen by the case's name: renaming that case without the words "lock held" would leave the
    // lock free and its expected notice missing.
    if (std::string(c.name).find("lock held") != std::string::npos) {
      auto conn = db::Conn::open(dsn, base::Context::background().withTimeout(std::chrono::seconds(10)));
      ASSERT_TRUE(conn.has_value());
      holder = std::move(*conn);
      // A session lock, held until this connection closes. The number is the one that the plan's
      // notice must show.
      ASSERT_TRUE(holder->exec(base::Context::background(), "SELECT pg_advisory_lock(20260721)").has_value());
    }
    // Taken after all the setup, so a later difference can only come from the plan.
    const std::vector<std::string> before = stateOf(**inspector);
    // Setup may have logged; the check below expects no line from the plan itself.
    log.clear();

    Recorder rec(db);
    auto plan = store::planOpening(db, c.allowLegacy, kKey);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const auto report = mirasol::renderPlan(*plan, c.wanted, kKey, store::kMigrationLockBound);
    for (const std::string& sql : rec.take()) {
      // An allow-list: reads and the brackets of a read-only transaction. Anything else means that
      // the plan tried to write.
      EXPECT_TRUE(startsWith(sql, "SELECT ") || sql == "BEGIN" || sql == "COMMIT" ||
                  startsWith(sql, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"))
          << sql;
      // A SELECT passes the check above and could still take the lock through a function call, so
      // the name itself is ruled out.
      EXPECT_THAT(sql, Not(HasSubstr("advisory_lock")));
    }
    EXPECT_EQ(stateOf(**inspector), before);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // Moves behind each text that is found, so the texts must appear in the given order. After a
    // miss it stays put, and the remaining texts are still checked.
    std::size_t at = 0;
    for (const std::string& want : c.says) {
      const std::size_t found = report.text.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing " << want << " in\n" << report.text;
      if (found != std::string::npos) at = found + want.size();
    }
    EXPECT_EQ(report.pending, c.pending);
    // The test's setting and model keys all start with sk-, and sealed ones with enc:1:, so these
    // two checks cover both forms of a key.
    EXPECT_THAT(report.text, Not(HasSubstr("sk-")));
    EXPECT_THAT(report.text, Not(HasSubstr("enc:1:")));
    // Closing the session frees the advisory lock; otherwise the run below would wait for it.
    if (holder) holder.reset();

    // The real run sends what the plan showed, and then nothing is pending.
    ASSERT_TRUE(store::runMigrations(db, c.allowLegacy));
    // Text and order must both match. `before` is the snapshot from ahead of the run, which tells
    // whether a dropped table existed.
    EXPECT_EQ(sentChanges(rec.take(), before), plannedChanges(*plan));
    // With the switch off the run must log the same warning text that the plan quoted.
    if (plan->legacy.legacy && !plan->legacy.allowed) {
      EXPECT_THAT(log.lines(), ::testing::Contains(std::string(store::legacyWarningText())));
    }
    // Finishes what a real start does: the migrations alone do not write the setting, which would
    // still be pending.
    storeSetting(dsn, c.wanted);
    auto again = store::planOpening(db, c.allowLegacy, kKey);
    ASSERT_TRUE(again.has_value());
    const auto second = mirasol::renderPlan(*again, c.wanted, kKey, store::kMigrationLockBound);
    // In the duplicate case the double refs are still there, so migration 1 fails again and 3
    // stays behind it; every other case must come out with nothing pending.
    EXPECT_EQ(second.pending, c.pendingAfterRun) << second.text;
  }
}

}  // namespace
