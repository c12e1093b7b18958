// mirasol: puts the speech-service credentials into the gateway's database.
//
// Reads them from the environment, seals the API key, opens the gateway store
// (which brings the schema up to date) and upserts the configuration as
// compact JSON under the setting key "voice_config". Takes no arguments.
//
// The environment is read here, once: the credentials (voice::Config), the
// store's options (store::OpenOptions) and POSTGRES_DSN (or the file that
// POSTGRES_DSN_FILE names, base::secretEnv). The one variable read elsewhere
// is the sealing passphrase, which the secrets library reads at its first
// use (see secrets/secrets.h); only its source is checked here, early.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/fatal.h"
#include "base/mask.h"
#include "base/quote.h"
#include "internal/store/pgsql.h"
#include "internal/voice/config.h"
#include "secrets/secrets.h"

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// The whole run; its locals (the store and its connections, closed cleanly)
// are gone when it returns.
void run() {
  const auto dsnRead = base::secretEnv("POSTGRES_DSN");
  if (!dsnRead) base::fatal(dsnRead.error().message());
  const std::string& dsn = *dsnRead;
  if (dsn.empty()) base::fatal("缺 POSTGRES_DSN");

  const auto cfgRead = voice::Config::fromEnv();
  if (!cfgRead) base::fatal(cfgRead.error().message());
  const voice::Config& cfg = *cfgRead;
  if (cfg.APIKey.empty()) base::fatal("缺 VOLC_API_KEY");
  // A passphrase file that cannot be read stops the run before the store is
  // touched, not at the sealing after it.
  if (auto st = secrets::CheckPassphraseSource(); !st) base::fatal(st.error().message());
  // A value pasted back from the store would be sealed a second time, and
  // the gateway would then use the sealed text as its key. Whether it opens
  // under this passphrase does not matter: a plain key does not start so
  // (nor is the bare prefix one).
  if (cfg.APIKey.rfind("enc:1:", 0) == 0) base::fatal("VOLC_API_KEY 已是加密后的形式（enc:1:…），请填写明文 key");

  const store::Postgres pg = store::OpenPostgres(dsn, store::OpenOptions::fromEnv());
  if (!pg.Enabled()) base::fatal("连不上数据库（检查 POSTGRES_DSN / 容器是否起）");

  auto sealed = cfg.EncryptedForStore();
  // The key, plain or sealed, never reaches the output (fatal masks every
  // sealed text; a database error may quote the row).
  if (!sealed) base::fatal(base::maskSecret("加密失败：" + sealed.error().message(), cfg.APIKey));

  const std::string key = "voice_config";
  auto st = pg.SetSetting(base::Context::background(), key, sealed->toJSON());
  if (!st) base::fatal(base::maskSecret("写库失败：" + st.error().message(), cfg.APIKey));

  std::printf("✅ 语音配置已入库（%s）\n", key.c_str());
  std::printf("   ASR resource=%s  可用=%s\n", base::quote(cfg.ASRResourceID).c_str(), boolText(cfg.ASREnabled()));
  std::printf("   TTS resource=%s  音色=%s  可用=%s\n", base::quote(cfg.TTSResourceID).c_str(),
              base::quote(cfg.TTSVoiceType).c_str(), boolText(cfg.TTSEnabled()));
  std::printf("   网关每次请求现读，无需重启；刷新桌面端点麦克风即可。\n");
}

}  // namespace

int main() {
  run();
  // Everything the run opened is closed and its output is written; the
  // process-wide teardown (static destructors, the TLS and Kerberos
  // libraries' exit handlers) would only free memory, so skip it.
  base::flushStdout();  // a failed write of the result lines is fatal
  std::fflush(stderr);
  std::_Exit(0);
}
