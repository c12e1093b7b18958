// mirasol as a process against the test server: result lines, fatal
// messages, the stored row, secrets kept out of the output, many at once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secrets/secrets.h"
#include "tests/pg/pgtest.h"
#include "tests/proc/child.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTestPassphrase = "mirasol-test-passphrase";
constexpr const char* kConnectedLine = "[store] postgres connected & migrated (雪花 id + 软删 规约)";

// The variables a run may see; everything else of the test's environment
// (libpq's PG* defaults among it) is passed on.
const char* const kOwnVars[] = {"POSTGRES_DSN",         "VOLC_API_KEY",      "VOLC_ASR_RESOURCE_ID",
                                "VOLC_TTS_RESOURCE_ID", "VOLC_TTS_VOICE",    "VELMORAX_SECRET_KEY",
                                "DB_MAX_OPEN_CONNS",    "DB_MAX_IDLE_CONNS", "ALLOW_LEGACY_SCHEMA_MIGRATION",
                                "DB_STATEMENT_TIMEOUT"};

using Env = std::map<std::string, std::string>;

struct Outcome {
  int status = -1;
  std::string out, err;
};

proctest::Child startMirasol(const Env& env) {
  return proctest::Child({MIRASOL_BIN}, proctest::inheritEnv({std::begin(kOwnVars), std::end(kOwnVars)}, env));
}

// A generous bound: a run that hangs fails instead of stalling the suite.
Outcome finish(proctest::Child& child) {
  const proctest::Status s = child.wait(std::chrono::minutes(3));
  return {s.code, child.out(), child.err()};
}

Outcome runMirasol(const Env& env) {
  auto child = startMirasol(env);
  return finish(child);
}

using proctest::kSanitized;

// A scratch directory for one test, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/mirasol-run-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    std::filesystem::create_directory(work());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path work() const { return root_ / "work"; }
  std::string peakFile() const { return (root_ / "peak").string(); }
  bool workEmpty() const { return std::filesystem::is_empty(work()); }

 private:
  std::filesystem::path root_;
};

// mirasol with `args` and exactly `env`, in `dir`'s working directory, under
// a time bound and (unsanitised) a bound on its address space; its peak
// resident memory is checked too.
Outcome runBounded(const std::vector<std::string>& args, const std::vector<std::string>& env, const ScratchDir& dir) {
  std::vector<std::string> argv{MIRASOL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  proctest::Child child(proctest::measured(argv, dir.peakFile(), kSanitized ? 0 : 1LL << 30), env, dir.work().string());
  const proctest::Status s = child.wait(std::chrono::seconds(60));
  EXPECT_FALSE(s.timedOut);
  const long peak = proctest::peakKiB(dir.peakFile());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kSanitized ? 1024 * 1024 : 128 * 1024);
  return {s.code, child.out(), child.err()};
}

// The lines of a stream without the logger's date and time prefix.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> out;
  std::stringstream ss(err);
  for (std::string l; std::getline(ss, l);) {
    // "YYYY/MM/DD hh:mm:ss " is 20 bytes.
    if (l.size() > 20 && l[4] == '/' && l[7] == '/' && l[13] == ':') l = l.substr(20);
    out.push_back(l);
  }
  return out;
}

class MirasolTest : public pgtest::DatabaseTest {
 protected:
  static void SetUpTestSuite() { ::setenv("VELMORAX_SECRET_KEY", kTestPassphrase, 1); }
  Env base(std::string key = "sk-test-Key-123") {
    return {{"POSTGRES_DSN", dsn()}, {"VOLC_API_KEY", std::move(key)}, {"VELMORAX_SECRET_KEY", kTestPassphrase}};
  }
};

TEST_F(MirasolTest, StoresCompactSealedJSONAndPrintsTheResultLines) {
  struct Case {
    const char* asr;
    const char* tts;
    const char* voice;
    std::vector<std::string> stdoutLines;
    const char* jsonTail;  // the stored JSON after the api_key member
  };
  const Case cases[] = {
      {"",
       "",
       "",
       {"   ASR resource=\"\"  可用=false", "   TTS resource=\"\"  音色=\"\"  可用=false"},
       R"("asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
      {"asr-1",
       "tts-1",
       "",
       {"   ASR resource=\"asr-1\"  可用=true", "   TTS resource=\"tts-1\"  音色=\"\"  可用=false"},
       R"("asr_resource_id":"asr-1","tts_resource_id":"tts-1","tts_voice_type":""})"},
      {" ",
       "t\"<&>\x01",
       "  ",
       {"   ASR resource=\" \"  可用=true", "   TTS resource=\"t\\\"<&>\\x01\"  音色=\"  \"  可用=true"},
       R"("asr_resource_id":" ","tts_resource_id":"t\"\u003c\u0026\u003e\u0001","tts_voice_type":"  "})"},
  };
  const std::string key = "sk-test-Key-123";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonTail);
    Env env = base(key);
    if (*c.asr) env["VOLC_ASR_RESOURCE_ID"] = c.asr;
    if (*c.tts) env["VOLC_TTS_RESOURCE_ID"] = c.tts;
    if (*c.voice) env["VOLC_TTS_VOICE"] = c.voice;
    const Outcome o = runMirasol(env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(proctest::withoutSlowStatementReports(o.out),
              "✅ 语音配置已入库（voice_config）\n" + c.stdoutLines[0] + "\n" + c.stdoutLines[1] +
                  "\n   网关每次请求现读，无需重启；刷新桌面端点麦克风即可。\n");
    EXPECT_THAT(logLines(o.err), ::testing::Contains(kConnectedLine));
    EXPECT_THAT(o.err, Not(HasSubstr("❌")));

    const auto value = scalar("SELECT value FROM velmorax_setting WHERE key = 'voice_config' AND deleted_at IS NULL");
    ASSERT_TRUE(value.has_value());
    const auto sealed = nlohmann::json::parse(*value).at("api_key").get<std::string>();
    EXPECT_EQ(*value, R"({"api_key":")" + sealed + "\"," + c.jsonTail);
    EXPECT_EQ(sealed.rfind("enc:1:", 0), 0u);
    auto opened = secrets::Decrypt(sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, key);
    // The key is never printed, neither plain nor sealed.
    for (const std::string& s : {key, sealed}) {
      EXPECT_THAT(o.out + o.err, Not(HasSubstr(s)));
    }
  }
}

TEST_F(MirasolTest, SecondRunReplacesTheValueOfTheSameRow) {
  Env env = base();
  env["VOLC_ASR_RESOURCE_ID"] = "first";
  ASSERT_EQ(runMirasol(env).status, 0);
  const auto first = run("SELECT id, created_at::text, value FROM velmorax_setting").rows.at(0);
  env["VOLC_ASR_RESOURCE_ID"] = "second";
  const Outcome o = runMirasol(env);
  ASSERT_EQ(o.status, 0) << o.err;
  // No migration work on an up-to-date database.
  EXPECT_THAT(o.err, Not(HasSubstr("迁移")));
  const auto rows = run("SELECT id, created_at::text, value FROM velmorax_setting").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], first[0]);
  EXPECT_EQ(rows[0][1], first[1]);
  EXPECT_THAT(*rows[0][2], HasSubstr(R"("asr_resource_id":"second")"));
  // Every run seals afresh.
  EXPECT_NE(nlohmann::json::parse(*rows[0][2]).at("api_key"), nlohmann::json::parse(*first[2]).at("api_key"));
}

TEST_F(MirasolTest, FailedWriteToStandardOutputIsFatal) {
  proctest::Child child({"/bin/sh", "-c", "exec \"$0\" >/dev/full", MIRASOL_BIN},
                        proctest::inheritEnv({std::begin(kOwnVars), std::end(kOwnVars)}, base()));
  const Outcome o = finish(child);
  EXPECT_EQ(o.status, 1);
  const auto lines = logLines(o.err);
  ASSERT_FALSE(lines.empty()) << o.err;
  EXPECT_EQ(lines.back(), "❌ 写标准输出失败：No space left on device");
}

TEST_F(MirasolTest, FatalStopsPrintOneLineAndExitOne) {
  auto sealedHere = secrets::Encrypt("sk-real-key");
  ASSERT_TRUE(sealedHere.has_value());
  struct Case {
    const char* name;
    Env env;
    std::string lastErrLine;
    const char* logged;  // a log line that must come before, or nullptr
  };
  const std::string noDB = "连不上数据库（检查 POSTGRES_DSN / 容器是否起）";
  // An operator may paste the stored, sealed value back as the key: the run
  // stops before any database contact instead of sealing it a second time.
  const std::string sealedKey = "❌ VOLC_API_KEY 已是加密后的形式（enc:1:…），请填写明文 key";
  const Case cases[] = {
      {"nothing set", {}, "❌ 缺 POSTGRES_DSN", nullptr},
      {"key without dsn", {{"VOLC_API_KEY", "k"}}, "❌ 缺 POSTGRES_DSN", nullptr},
      {"dsn without key", {{"POSTGRES_DSN", dsn()}}, "❌ 缺 VOLC_API_KEY", nullptr},
      {"unreachable server",
       {{"POSTGRES_DSN", "host=/nonexistent-socket-dir port=1 dbname=x"}, {"VOLC_API_KEY", "k"}},
       "❌ " + noDB,
       "[store] postgres 不可用，降级运行（不持久化）: "},
      {"key sealed under this passphrase", base(*sealedHere), sealedKey, nullptr},
      {"key sealed under another passphrase", base("enc:1:" + std::string(40, 'A')), sealedKey, nullptr},
      {"key that is only the sealed prefix", base("enc:1:"), sealedKey, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = runMirasol(c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const auto lines = logLines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastErrLine);
    if (c.logged) {
      ASSERT_EQ(lines.size(), 2u) << o.err;
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    } else {
      EXPECT_EQ(o.err, c.lastErrLine + "\n");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "0");
  }
}

// The sealed prefix is case-sensitive, as for unsealing: this key is plain.
TEST_F(MirasolTest, AKeyThatOnlyLooksSealedIsStored) {
  const Outcome o = runMirasol(base("ENC:1:plain-after-all"));
  EXPECT_EQ(o.status, 0) << o.err;
}

// A failed upsert stops with the server's error. That error may quote the
// row, or an older row, and so the sealed key: neither form of the key
// reaches any line of the output.
TEST_F(MirasolTest, FailedUpsertStopsWithTheDatabaseErrorAndPrintsNoKey) {
  struct Case {
    const char* name;
    const char* trigger;  // BEFORE INSERT OR UPDATE trigger body
    const char* quoted;   // what the fatal line must still say
  };
  const Case cases[] = {
      {"a refusal that quotes nothing", "RAISE EXCEPTION 'settings are read-only today';",
       "settings are read-only today"},
      {"the new value", "RAISE EXCEPTION 'rejected %', NEW.value;", "rejected {\"api_key\":\"enc:1:***\""},
      {"the new row as JSON", "RAISE EXCEPTION 'rejected %', row_to_json(NEW);", "rejected {"},
      {"the stored value", "IF TG_OP = 'UPDATE' THEN RAISE EXCEPTION 'kept %', OLD.value; END IF; RETURN NEW;",
       "kept {\"api_key\":\"enc:1:***\""},
  };
  const std::string key = "sk-quoted-Key-789";
  ASSERT_EQ(runMirasol(base(key)).status, 0);
  const auto stored = nlohmann::json::parse(scalar("SELECT value FROM velmorax_setting").value()).at("api_key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(std::string("CREATE OR REPLACE FUNCTION quote_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN ") +
        c.trigger + " END $$");
    // No CREATE OR REPLACE TRIGGER: PostgreSQL 13 does not have it.
    run("DROP TRIGGER IF EXISTS quote_row ON velmorax_setting");
    run("CREATE TRIGGER quote_row BEFORE INSERT OR UPDATE ON velmorax_setting FOR EACH ROW"
        " EXECUTE FUNCTION quote_row()");
    const Outcome o = runMirasol(base(key));
    EXPECT_EQ(o.status, 1);
    // Standard output carries only the mapper's report of the failed statement.
    EXPECT_THAT(o.out, Not(HasSubstr("✅")));
    EXPECT_EQ(proctest::withoutSlowStatementReports(o.out).rfind("[orm] statement failed after ", 0), 0u) << o.out;
    const auto lines = logLines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("❌ 写库失败：ERROR: ", 0), 0u) << lines.back();
    EXPECT_THAT(lines.back(), HasSubstr(c.quoted));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(key)));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(stored.get<std::string>().substr(6, 12))));
    EXPECT_THAT(o.out + o.err, Not(::testing::ContainsRegex("enc:1:[-_A-Za-z0-9]")));
  }
}

// Connection strings that libpq refuses or cannot reach, of every malformed
// shape, whose passwords its errors may echo: each password is made of
// recognisable pieces, and no piece may appear anywhere in the output.
TEST_F(MirasolTest, NoPieceOfTheDSNPasswordReachesTheOutput) {
  struct Case {
    const char* name;
    std::string dsn;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"bad escape inside the password", "postgresql://u:pw%zzSECRETA@localhost/db", {"SECRETA", "pw%zz"}},
      {"unterminated [ host, short password", "postgresql://u:SECRETB@[::1/db", {"SECRETB"}},
      {"a stray word after the password",
       "host=localhost password=SECRETC zebraSECRETD dbname=x",
       {"SECRETC", "zebraSECRETD"}},
      {"upper-case scheme (taken for a database name)", "POSTGRES://bob:Upq7Rzvw@localhost/nodb", {"Upq7Rzvw"}},
      {"mixed-case scheme", "PostgreSQL://bob:Mxq7Rzvw@localhost/nodb", {"Mxq7Rzvw"}},
      {"another scheme", "mysql://bob:Oth7Rzvw@localhost/nodb", {"Oth7Rzvw"}},
      {"leading spaces", " \tpostgresql://bob:Lds7Rzvw@localhost/nodb_x", {"Lds7Rzvw"}},
      {"one slash after the scheme", "postgres:/bob:Sls7Rzvw@localhost/db", {"Sls7Rzvw"}},
      {"no scheme at all", "bob:Bar7Rzvw@localhost/db", {"Bar7Rzvw"}},
      {"raw @ and / in a URL password", "postgresql://bob:Raw7@Rz/vw9Q@localhost/db", {"Raw7", "Rz/vw9Q", "vw9Q"}},
      {"unterminated [ host", "postgresql://bob:Brk7Rzvw@[::1/db", {"Brk7Rzvw"}},
      {"bad escape", "postgresql://bob:Pct7%zzRzvw@localhost/db", {"Pct7", "Rzvw"}},
      {"line break in a URL password", "postgresql://bob:Nln7\n  Rzvw@[::1/db", {"Nln7", "Rzvw"}},
      {"upper-case query parameter", "postgresql://localhost/db?PASSWORD=Qry7Rzvw&nosuch=1", {"Qry7Rzvw"}},
      {"double-quoted keyword", "host=localhost password=\"Dqt7 Rzvw\" nosuch=1", {"Dqt7", "Rzvw"}},
      {"unterminated single quote", "host=localhost password='Sqt7 Rzvw", {"Sqt7", "Rzvw"}},
      {"upper-case keyword", "host=localhost PASSWORD=Ukw7Rzvw", {"Ukw7Rzvw"}},
      {"space inside an unquoted password",
       "host=localhost password=Spc7 Rzvw9 Tail8 dbname=x",
       {"Spc7", "Rzvw9", "Tail8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = runMirasol({{"POSTGRES_DSN", c.dsn}, {"VOLC_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_THAT(o.err, HasSubstr("[store] postgres 不可用，降级运行（不持久化）: "));
    for (const auto& piece : c.pieces) EXPECT_THAT(o.out + o.err, Not(HasSubstr(piece))) << piece;
  }
}

TEST_F(MirasolTest, MissingPassphraseWarnsAndStillSucceeds) {
  Env env = base();
  env.erase("VELMORAX_SECRET_KEY");
  const Outcome o = runMirasol(env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(logLines(o.err),
              ::testing::Contains("[secrets] VELMORAX_SECRET_KEY 未设置，使用开发默认密钥（生产环境务必设置！）"));
  const Outcome withKey = runMirasol(base());
  EXPECT_THAT(withKey.err, Not(HasSubstr("[secrets]")));
}

TEST_F(MirasolTest, SixteenAtOnceOnAnEmptyDatabase) {
  std::vector<proctest::Child> children;
  for (int i = 0; i < 16; ++i) children.push_back(startMirasol(base()));
  for (auto& c : children) {
    const Outcome o = finish(c);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("失败")));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "27");
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_schema_migration"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_setting"), "1");
}

// The standard options are answered before the environment, the database and
// the file system are looked at: with an empty environment, and with a full
// one that points at an empty database, which stays empty.
TEST_F(MirasolTest, OptionsAnswerWithoutTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // all of standard error
  };
  const std::string help = "用法：mirasol [选项]\n";
  const auto usage = [](const std::string& problem) { return "mirasol: " + problem + "（用法见 mirasol --help）\n"; };
  const Case cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"-n", "-h"}, 0, help, ""},
      {{"--version"}, 0, "mirasol ", ""},
      {{"-V"}, 0, "mirasol ", ""},
      {{"--bogus"}, 2, "", usage("未知选项 \"--bogus\"")},
      {{"-x"}, 2, "", usage("未知选项 \"-x\"")},
      {{"-hx"}, 2, "", usage("未知选项 \"-x\"")},
      {{"-h", "--bogus=1"}, 2, "", usage("未知选项 \"--bogus=1\"")},
      {{"--help=1"}, 2, "", usage("选项不带值 \"--help=1\"")},
      {{"operand"}, 2, "", usage("多余的参数 \"operand\"")},
      {{"-n", "--", "-\x1b[2J"}, 2, "", usage("多余的参数 \"-\\x1b[2J\"")},
      {{"-V", "extra"}, 2, "", usage("多余的参数 \"extra\"")},
  };
  const proctest::Vars full = {{"POSTGRES_DSN", dsn()}, {"VOLC_API_KEY", "sk-options"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    for (const bool empty : {true, false}) {
      ScratchDir dir;
      const Outcome o = runBounded(
          c.args,
          empty ? proctest::freshEnv({}) : proctest::inheritEnv({std::begin(kOwnVars), std::end(kOwnVars)}, full), dir);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
      if (c.out.empty()) {
        EXPECT_EQ(o.out, "");
      }
      EXPECT_EQ(o.err, c.err);
      EXPECT_TRUE(dir.workEmpty());
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "0");
  EXPECT_EQ(
      scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"),
      "0");

  // What the help says: the options, every variable mirasol reads, the exit
  // statuses and the manual; the version line names the commit.
  ScratchDir dir;
  const Outcome h = runBounded({"--help"}, proctest::freshEnv({}), dir);
  for (const char* want : {"-n, --dry-run", "-h, --help", "-V, --version", "  2  用法错误",
                           "  3  --dry-run：有待执行的改动", "man mirasol"}) {
    EXPECT_THAT(h.out, HasSubstr(want));
  }
  for (const char* var : kOwnVars) EXPECT_THAT(h.out, HasSubstr(std::string("  ") + var + " "));
  const Outcome v = runBounded({"-V"}, proctest::freshEnv({}), dir);
  EXPECT_THAT(v.out, ::testing::MatchesRegex("mirasol [0-9][^ ]* \\(commit [^ ]+\\)\n"));
}

// The dry run as a process: what it prints for an empty database (and that it
// stays empty), the key sealed under another passphrase, the exit statuses
// 3, 0 and 1, and never a line that says something was stored or applied.
TEST_F(MirasolTest, DryRunPlansAndChangesNothing) {
  ScratchDir dir;
  const auto env = [&](const std::string& passphrase) {
    Env e = base();
    e["VELMORAX_SECRET_KEY"] = passphrase;
    return proctest::inheritEnv({std::begin(kOwnVars), std::end(kOwnVars)}, e);
  };
  const auto noRunLines = [](const Outcome& o) {
    for (const char* line : {"✅", "[store] 迁移 #", "connected & migrated", "已入库"}) {
      EXPECT_THAT(o.out + o.err, Not(HasSubstr(line)));
    }
  };
  Outcome o = runBounded({"--dry-run"}, env(kTestPassphrase), dir);
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("mirasol --dry-run：只读演练，不改数据库（只读事务，不取迁移锁）\n旧 schema 升级：\n", 0), 0u)
      << o.out;
  EXPECT_THAT(o.out, HasSubstr("\n汇总：有待执行的改动（DDL "));
  noRunLines(o);
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"), "0");

  ASSERT_EQ(runMirasol(base()).status, 0);  // stored under the test passphrase
  o = runBounded({"-n"}, env("another passphrase"), dir);
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n   api_key：库中的密文用当前 VELMORAX_SECRET_KEY 打不开（可能是另一口令加密的），"
                               "运行会以当前口令重新加密写入\n汇总：有待执行的改动（设置 1 处）\n"));
  noRunLines(o);

  o = runBounded({"-n"}, env(kTestPassphrase), dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, ::testing::EndsWith("   api_key：不变\n汇总：没有待执行的改动，数据库与当前配置一致\n"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("sk-test-Key-123")));
  EXPECT_TRUE(dir.workEmpty());

  // Fatal: the usual checks and the usual line.
  o = runBounded({"-n"}, proctest::freshEnv({}), dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "❌ 缺 POSTGRES_DSN\n");
  o = runBounded({"-n"},
                 proctest::freshEnv({{"POSTGRES_DSN", "host=/nonexistent-socket-dir port=1 dbname=x password=SECRETX"},
                                     {"VOLC_API_KEY", "k"}}),
                 dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("❌ 连不上数据库（检查 POSTGRES_DSN / 容器是否起）：", 0), 0u) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("SECRETX")));
}

}  // namespace
