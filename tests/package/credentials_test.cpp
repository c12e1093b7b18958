// Credentials from files, for both tools as processes: POSTGRES_DSN_FILE,
// VOLC_API_KEY_FILE and VELMORAX_SECRET_KEY_FILE for mirasol (against the
// test server), VOLC_API_KEY_FILE and the systemd credential volc-api-key for
// quellet (against the local speech service). A value read from a file must
// be the one used (the stored key opens to it, the service receives it); a
// fault is one fatal line that names the variables or the file and never
// the content, before any database or network contact.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secrets/secrets_testutil.h"
#include "tests/pg/pgtest.h"
#include "tests/proc/child.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

using proctest::kSanitized;

// Every variable a run may see is set by the test; the rest of its
// environment (libpq's PG* defaults among it) is passed on.
const std::vector<std::string> kOwnVars = {
    "POSTGRES_DSN*", "VOLC_*", "VELMORAX_SECRET_KEY*", "CREDENTIALS_DIRECTORY", "DB_*", "ALLOW_LEGACY_*", "QUELLET_*"};

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file in the scratch directory: its content, or a directory, or nothing.
struct File {
  enum Kind { Absent, Content, Directory } kind = Absent;
  std::string content;
};

class Credentials : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    pgtest::DatabaseTest::SetUp();
    char tmpl[] = "/tmp/velmorax-credentials-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directory(root_ / "work");
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
    pgtest::DatabaseTest::TearDown();
  }

  // Lays `f` out at root_/name (replacing what was there) and returns the path.
  std::string place(const std::string& name, const File& f) {
    const auto path = root_ / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path.parent_path());
    if (f.kind == File::Content) {
      std::ofstream(path, std::ios::binary) << f.content;
    } else if (f.kind == File::Directory) {
      std::filesystem::create_directory(path);
    }
    return path.string();
  }

  // Runs `program` with `env`, bounded in time (a minute) and, outside the
  // sanitizer builds, in address space (1 GiB).
  Outcome run(const char* program, const Env& env) {
    const std::string peak = (root_ / "peak").string();
    proctest::Child child(proctest::measured({program}, peak, kSanitized ? 0 : 1LL << 30),
                          proctest::inheritEnv(kOwnVars, env), (root_ / "work").string());
    if (!child.started()) {
      ADD_FAILURE() << "spawn failed";
      return {};
    }
    const proctest::Status s = child.wait(60s);
    if (s.timedOut) ADD_FAILURE() << program << " did not finish";
    return {s.code, child.out(), child.err()};
  }

  // The API key stored by the last mirasol run, opened under `passphrase`.
  std::string storedKey(const std::string& passphrase) {
    const auto value = scalar("SELECT value FROM velmorax_setting WHERE key = 'voice_config'");
    if (!value) return "(no row)";
    const auto sealed = nlohmann::json::parse(*value).at("api_key").get<std::string>();
    auto plain = secrets::testutil::DecryptWithPassphrase(passphrase, sealed);
    return plain ? *plain : "(does not open: " + plain.error().message() + ")";
  }

  std::filesystem::path root_;
  std::unique_ptr<speechtest::SpeechServer> server_;
};

TEST_F(Credentials, MirasolReadsEachSecretFromItsFile) {
  struct Case {
    const char* name;
    Env env;  // "@FILE" in a value stands for the path of the case's file
    File file;
    // A run that succeeds: the key the stored row opens to under `passphrase`.
    // Otherwise the whole standard error.
    std::string wantKey, passphrase, wantErr;
  };
  const std::string dsn = this->dsn();
  const Env plain = {{"POSTGRES_DSN", dsn}, {"VOLC_API_KEY", "sk-plain"}, {"VELMORAX_SECRET_KEY", "pass-plain"}};
  auto with = [&](Env changes, std::initializer_list<const char*> drop = {}) {
    Env e = plain;
    for (const char* d : drop) e.erase(d);
    for (auto& [k, v] : changes) e[k] = v;
    return e;
  };
  const File keyFile{File::Content, "sk-from-file\n"};
  const std::string missing = (root_ / "missing").string();
  const Case cases[] = {
      {"key from its file, the newline dropped", with({{"VOLC_API_KEY_FILE", "@FILE"}}, {"VOLC_API_KEY"}), keyFile,
       "sk-from-file", "pass-plain", ""},
      {"one newline dropped, no more",
       with({{"VOLC_API_KEY_FILE", "@FILE"}}, {"VOLC_API_KEY"}),
       {File::Content, "sk-two\n\n"},
       "sk-two\n",
       "pass-plain",
       ""},
      {"no newline at the end",
       with({{"VOLC_API_KEY_FILE", "@FILE"}}, {"VOLC_API_KEY"}),
       {File::Content, " sk spaced "},
       " sk spaced ",
       "pass-plain",
       ""},
      {"passphrase from its file",
       with({{"VELMORAX_SECRET_KEY_FILE", "@FILE"}}, {"VELMORAX_SECRET_KEY"}),
       {File::Content, "pass-from-file\n"},
       "sk-plain",
       "pass-from-file",
       ""},
      {"DSN from its file",
       with({{"POSTGRES_DSN_FILE", "@FILE"}}, {"POSTGRES_DSN"}),
       {File::Content, dsn + "\n"},
       "sk-plain",
       "pass-plain",
       ""},
      {"key and its file", with({{"VOLC_API_KEY_FILE", "@FILE"}}), keyFile, "", "",
       "❌ VOLC_API_KEY 与 VOLC_API_KEY_FILE 只能设置一个\n"},
      {"DSN and its file", with({{"POSTGRES_DSN_FILE", "@FILE"}}), keyFile, "", "",
       "❌ POSTGRES_DSN 与 POSTGRES_DSN_FILE 只能设置一个\n"},
      {"passphrase and its file", with({{"VELMORAX_SECRET_KEY_FILE", "@FILE"}}), keyFile, "", "",
       "❌ VELMORAX_SECRET_KEY 与 VELMORAX_SECRET_KEY_FILE 只能设置一个\n"},
      {"key file missing",
       with({{"VOLC_API_KEY_FILE", missing}}, {"VOLC_API_KEY"}),
       {},
       "",
       "",
       "❌ 读取 VOLC_API_KEY_FILE 的文件 \"" + missing + "\" 失败：No such file or directory\n"},
      {"DSN file a directory",
       with({{"POSTGRES_DSN_FILE", "@FILE"}}, {"POSTGRES_DSN"}),
       {File::Directory},
       "",
       "",
       "❌ POSTGRES_DSN_FILE 的文件 \"@FILE\" 不是普通文件\n"},
      {"passphrase file missing",
       with({{"VELMORAX_SECRET_KEY_FILE", missing}}, {"VELMORAX_SECRET_KEY"}),
       {},
       "",
       "",
       "❌ 读取 VELMORAX_SECRET_KEY_FILE 的文件 \"" + missing + "\" 失败：No such file or directory\n"},
      {"key file empty",
       with({{"VOLC_API_KEY_FILE", "@FILE"}}, {"VOLC_API_KEY"}),
       {File::Content, ""},
       "",
       "",
       "❌ VOLC_API_KEY_FILE 的文件 \"@FILE\" 是空的\n"},
      {"passphrase file only a newline",
       with({{"VELMORAX_SECRET_KEY_FILE", "@FILE"}}, {"VELMORAX_SECRET_KEY"}),
       {File::Content, "\n"},
       "",
       "",
       "❌ VELMORAX_SECRET_KEY_FILE 的文件 \"@FILE\" 是空的\n"},
      {"an empty _FILE changes nothing", with({{"VOLC_API_KEY_FILE", ""}}), {}, "sk-plain", "pass-plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = place("secret", c.file);
    Env env = c.env;
    for (auto& [k, v] : env) {
      if (v == "@FILE") v = path;
    }
    const Outcome r = run(MIRASOL_BIN, env);
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(storedKey(c.passphrase), c.wantKey);
    } else {
      std::string want = c.wantErr;
      if (const auto at = want.find("@FILE"); at != std::string::npos) want.replace(at, 5, path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, want);  // no store log line: nothing reached the database
      EXPECT_EQ(r.out, "");
    }
    // The content of a file never reaches an output.
    EXPECT_EQ(r.err.find("sk-from-file"), std::string::npos);
    EXPECT_EQ(r.out.find("sk-from-file"), std::string::npos);
  }
}

TEST_F(Credentials, QuelletReadsTheKeyFromItsFileOrItsCredential) {
  struct Case {
    const char* name;
    Env env;        // "@FILE": the path of the key file; "@CREDS": the credentials directory
    File keyFile;   // at root_/key
    File credFile;  // at root_/creds/volc-api-key
    // The key the service received (Bearer …); or the whole standard error.
    std::string wantKey, wantErr;
  };
  const std::string missing = (root_ / "missing").string();
  const Case cases[] = {
      {"key from its file",
       {{"VOLC_API_KEY_FILE", "@FILE"}},
       {File::Content, "sk-from-file\n"},
       {},
       "sk-from-file",
       ""},
      {"key from the credential",
       {{"CREDENTIALS_DIRECTORY", "@CREDS"}},
       {},
       {File::Content, "sk-from-cred\n"},
       "sk-from-cred",
       ""},
      {"a credentials directory without the key changes nothing",
       {{"CREDENTIALS_DIRECTORY", "@CREDS"}, {"VOLC_API_KEY", "sk-plain"}},
       {},
       {},
       "sk-plain",
       ""},
      {"key and its file",
       {{"VOLC_API_KEY", "sk-plain"}, {"VOLC_API_KEY_FILE", "@FILE"}},
       {File::Content, "sk-from-file\n"},
       {},
       "",
       "❌ VOLC_API_KEY 与 VOLC_API_KEY_FILE 只能设置一个\n"},
      {"key and the credential",
       {{"VOLC_API_KEY", "sk-plain"}, {"CREDENTIALS_DIRECTORY", "@CREDS"}},
       {},
       {File::Content, "sk-from-cred\n"},
       "",
       "❌ VOLC_API_KEY 与 凭据 volc-api-key（$CREDENTIALS_DIRECTORY）只能设置一个\n"},
      {"key file and the credential",
       {{"VOLC_API_KEY_FILE", "@FILE"}, {"CREDENTIALS_DIRECTORY", "@CREDS"}},
       {File::Content, "sk-from-file\n"},
       {File::Content, "sk-from-cred\n"},
       "",
       "❌ VOLC_API_KEY_FILE 与 凭据 volc-api-key（$CREDENTIALS_DIRECTORY）只能设置一个\n"},
      {"key file missing",
       {{"VOLC_API_KEY_FILE", missing}},
       {},
       {},
       "",
       "❌ 读取 VOLC_API_KEY_FILE 的文件 \"" + missing + "\" 失败：No such file or directory\n"},
      {"credential a directory",
       {{"CREDENTIALS_DIRECTORY", "@CREDS"}},
       {},
       {File::Directory},
       "",
       "❌ 凭据 volc-api-key 的文件 \"@CREDS/volc-api-key\" 不是普通文件\n"},
      {"key file empty",
       {{"VOLC_API_KEY_FILE", "@FILE"}},
       {File::Content, "\n"},
       {},
       "",
       "❌ VOLC_API_KEY_FILE 的文件 \"@FILE\" 是空的\n"},
  };
  const Env service = {{"VOLC_TTS_RESOURCE_ID", "volc.tts.default"}, {"VOLC_TTS_VOICE", "zh_female_demo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<speechtest::SpeechServer>();
    speechtest::addTTSService(*server_, {.chunks = 2});
    speechtest::addASRService(*server_, speechtest::asrDemoScript());
    ASSERT_TRUE(server_->start());
    const std::string keyPath = place("key", c.keyFile);
    const std::string creds = (root_ / "creds").string();
    place("creds/volc-api-key", c.credFile);
    auto expand = [&](std::string s) {
      for (auto [from, to] : {std::pair{std::string("@FILE"), keyPath}, std::pair{std::string("@CREDS"), creds}}) {
        if (const auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
      }
      return s;
    };
    Env env = service;
    for (const auto& [k, v] : c.env) env[k] = expand(v);
    env["VOLC_SPEECH_HOST"] = server_->hostPort();
    env["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
    const Outcome r = run(QUELLET_BIN, env);
    const auto conns = server_->connections();
    if (c.wantErr.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_FALSE(conns.empty());
      EXPECT_EQ(conns.front()->header("Authorization"), "Bearer " + c.wantKey);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, expand(c.wantErr));
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(conns.empty()) << "a connection was made";
    }
    for (const char* secret : {"sk-from-file", "sk-from-cred", "sk-plain"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
    server_.reset();
  }
}

}  // namespace
