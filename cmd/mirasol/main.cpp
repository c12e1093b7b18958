// mirasol: puts the speech-service credentials into the gateway's database.
//
// Reads them from the environment, seals the API key, opens the gateway store
// (which brings the schema up to date) and upserts the configuration as
// compact JSON under the setting key "voice_config". Run without options it
// does just that; the options come first, before any environment variable is
// read: -h/--help and -V/--version print and exit 0, a usage error prints one
// line on standard error and exits 2, and -n/--dry-run prints what a run
// would change without changing anything (exit 0 when nothing, 3 when
// something; see dry_run.h).
//
// The environment is read here, once: the credentials (voice::Config), the
// store's options (store::OpenOptions) and POSTGRES_DSN (or the file that
// POSTGRES_DSN_FILE names, base::secretEnv). The one variable read elsewhere
// is the sealing passphrase, which the secrets library reads at its first
// use (see secrets/secrets.h); only its source is checked here, early.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/context.h"
#include "base/env.h"
#include "base/fatal.h"
#include "base/mask.h"
#include "base/quote.h"
#include "cmd/mirasol/dry_run.h"
#include "internal/store/pgsql.h"
#include "internal/store/plan.h"
#include "internal/voice/config.h"
#include "secrets/secrets.h"

namespace {

constexpr const char* kTool = "mirasol";
constexpr const char* kSettingKey = "voice_config";

constexpr const char* kUsage =
    "用法：mirasol [选项]\n"
    "\n"
    "把语音服务的凭据写入网关数据库的设置 \"voice_config\"（API key 加密后入库）。\n"
    "打开数据库时会先把网关表结构同步到最新并执行版本化迁移；先用 --dry-run 可以看清会改什么。\n"
    "\n"
    "选项：\n"
    "  -n, --dry-run   只读演练：列出真实运行会做的改动（旧 schema 升级、表结构 DDL、\n"
    "                  版本化迁移、设置逐字段对比），不改数据库、不取迁移锁\n"
    "  -h, --help      显示本帮助并退出\n"
    "  -V, --version   显示版本与构建提交并退出\n"
    "\n"
    "环境变量（未设置与空值相同）：\n"
    "  POSTGRES_DSN                   必填：PostgreSQL 连接串（libpq 格式，PG* 默认值同样生效）\n"
    "  VOLC_API_KEY                   必填：语音服务 API key（明文；入库时加密）\n"
    "  VOLC_ASR_RESOURCE_ID           ASR 资源 ID（默认空）\n"
    "  VOLC_TTS_RESOURCE_ID           TTS 资源 ID（默认空）\n"
    "  VOLC_TTS_VOICE                 TTS 音色（默认空）\n"
    "  VELMORAX_SECRET_KEY            加密口令，须与网关一致（未设置时用开发默认口令并告警）\n"
    "  DB_MAX_OPEN_CONNS              连接池最多打开的连接数（默认 25）\n"
    "  DB_MAX_IDLE_CONNS              连接池最多空闲的连接数（默认 5）\n"
    "  DB_STATEMENT_TIMEOUT           单条语句的时限，秒（默认 600）\n"
    "  DB_LOCK_TIMEOUT                每条 DDL 等表锁的时限，秒（默认 3；超时后退避重试，总共不超过 60 秒）\n"
    "  ALLOW_LEGACY_SCHEMA_MIGRATION  为 1 或 true 时允许旧整型 id 库的破坏性升级（默认关）\n"
    "  POSTGRES_DSN_FILE, VOLC_API_KEY_FILE, VELMORAX_SECRET_KEY_FILE\n"
    "                                 从该文件读取对应变量的值（去掉一个结尾换行；不可与变量本身同设）\n"
    "\n"
    "退出状态：\n"
    "  0  完成；--dry-run：没有待执行的改动\n"
    "  1  出错（标准错误上一行以 ❌ 开头的说明）\n"
    "  2  用法错误\n"
    "  3  --dry-run：有待执行的改动\n"
    "\n"
    "手册：man mirasol\n";

enum class Mode { Run, DryRun, Help, Version };

[[noreturn]] void usageError(const std::string& problem) {
  const std::string line = base::usageErrorLine(kTool, problem);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

// The options, before anything else; a usage error ends the process here.
// Every argument is looked at before any of them is acted on, so that
// "-h --bogus" is a usage error and not a help text.
Mode parseOptions(int argc, char** argv) {
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"dry-run", no_argument, nullptr, 'n'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // our own messages
  bool help = false, version = false, dryRun = false;
  // "+": stop at the first operand, whatever POSIXLY_CORRECT says.
  for (int c; (c = getopt_long(argc, argv, "+hVn", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'h': help = true; break;
      case 'V': version = true; break;
      case 'n': dryRun = true; break;
      default: {
        const std::string arg = argv[optind - 1];
        if (optopt != 0 && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
          usageError("选项不带值 " + base::quote(arg));
        }
        if (optopt != 0 && arg.rfind("--", 0) != 0)
          usageError("未知选项 " + base::quote(std::string("-") + static_cast<char>(optopt)));
        usageError("未知选项 " + base::quote(arg));
      }
    }
  }
  if (optind < argc) usageError("多余的参数 " + base::quote(argv[optind]));
  if (help) return Mode::Help;
  if (version) return Mode::Version;
  return dryRun ? Mode::DryRun : Mode::Run;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// The store's statement reports, on standard output after what is buffered
// there. One write per line, so concurrent reports never interleave within
// a line; a report that cannot be written is dropped.
void reportOnStdout(std::string_view line) {
  std::fflush(stdout);
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

// The store's options from the environment, with the reports on standard
// output.
store::OpenOptions openOptions() {
  store::OpenOptions options = store::OpenOptions::fromEnv();
  options.statementReports.sink = reportOnStdout;
  return options;
}

// The environment's checks of a run, in its order: the connection string,
// then the credentials.
struct Inputs {
  std::string dsn;
  voice::Config cfg;
};

Inputs readInputs() {
  Inputs in;
  auto dsnRead = base::secretEnv("POSTGRES_DSN");
  if (!dsnRead) base::fatal(dsnRead.error().message());
  in.dsn = std::move(*dsnRead);
  if (in.dsn.empty()) base::fatal("缺 POSTGRES_DSN");

  auto cfgRead = voice::Config::fromEnv();
  if (!cfgRead) base::fatal(cfgRead.error().message());
  in.cfg = std::move(*cfgRead);
  if (in.cfg.APIKey.empty()) base::fatal("缺 VOLC_API_KEY");
  // A passphrase file that cannot be read stops the run before the store is
  // touched, not at the sealing after it.
  if (auto st = secrets::CheckPassphraseSource(); !st) base::fatal(st.error().message());
  // A value pasted back from the store would be sealed a second time, and
  // the gateway would then use the sealed text as its key. Whether it opens
  // under this passphrase does not matter: a plain key does not start so
  // (nor is the bare prefix one).
  if (std::string_view(in.cfg.APIKey).starts_with(base::kSealedPrefix))
    base::fatal("VOLC_API_KEY 已是加密后的形式（enc:1:…），请填写明文 key");
  return in;
}

// The plan of a run; changes nothing. Returns the exit status.
int dryRun() {
  const Inputs in = readInputs();
  const store::OpenOptions options = openOptions();
  auto database = store::connectPostgres(in.dsn, options.pool, options.statementReports);
  if (!database) {
    base::fatal("连不上数据库（检查 POSTGRES_DSN / 容器是否起）：" + base::escapeControls(database.error().message()));
  }
  auto plan = store::planOpening(**database, options.allowLegacy, kSettingKey);
  if (!plan)
    base::fatal(base::maskSecret("读取数据库失败：" + base::escapeControls(plan.error().message()), in.cfg.APIKey));
  const mirasol::DryRunReport report = mirasol::renderPlan(*plan, in.cfg, kSettingKey, options.migrationLockBound);
  base::writeStdout(report.text);
  return report.pending ? mirasol::kExitChangesPending : 0;
}

// The whole run; its locals (the store and its connections, closed cleanly)
// are gone when it returns.
void run() {
  const Inputs in = readInputs();
  const std::string& dsn = in.dsn;
  const voice::Config& cfg = in.cfg;

  const store::Postgres pg = store::OpenPostgres(dsn, openOptions());
  if (!pg.Enabled()) base::fatal("连不上数据库（检查 POSTGRES_DSN / 容器是否起）");

  auto sealed = cfg.EncryptedForStore();
  // The key, plain or sealed, never reaches the output (fatal masks every
  // sealed text; a database error may quote the row).
  if (!sealed) base::fatal(base::maskSecret("加密失败：" + sealed.error().message(), cfg.APIKey));

  const std::string key = kSettingKey;
  auto st = pg.SetSetting(base::Context::background(), key, sealed->toJSON());
  if (!st) base::fatal(base::maskSecret("写库失败：" + st.error().message(), cfg.APIKey));

  std::printf("✅ 语音配置已入库（%s）\n", key.c_str());
  std::printf("   ASR resource=%s  可用=%s\n", base::quote(cfg.ASRResourceID).c_str(), boolText(cfg.ASREnabled()));
  std::printf("   TTS resource=%s  音色=%s  可用=%s\n", base::quote(cfg.TTSResourceID).c_str(),
              base::quote(cfg.TTSVoiceType).c_str(), boolText(cfg.TTSEnabled()));
  std::printf("   网关每次请求现读，无需重启；刷新桌面端点麦克风即可。\n");
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  switch (parseOptions(argc, argv)) {
    case Mode::Help: base::writeStdout(kUsage); break;
    case Mode::Version: base::writeStdout(base::versionLine(kTool)); break;
    case Mode::DryRun: status = dryRun(); break;
    case Mode::Run: run(); break;
  }
  // Everything the run opened is closed and its output is written; the
  // process-wide teardown (static destructors, the TLS and Kerberos
  // libraries' exit handlers) would only free memory, so skip it.
  base::flushStdout();  // a failed write of the result lines is fatal
  std::fflush(stderr);
  std::_Exit(status);
}
