// quellet [sentence]: checks the speech credentials end to end. Synthesises
// the sentence, saves the audio as out_tts.wav, down-samples it to 16 kHz and
// streams it to recognition, then prints the transcript for the operator to
// compare with the sentence.
//
// Environment: VOLC_API_KEY (required; or the file VOLC_API_KEY_FILE names,
// or the systemd credential volc-api-key), VOLC_ASR_RESOURCE_ID (recognition is
// skipped without it), VOLC_TTS_RESOURCE_ID, VOLC_TTS_VOICE; VOLC_SPEECH_HOST
// (host or host:port) points both sessions at another service.
// QUELLET_REPORT=<path> writes a report of the run there when it ends
// (cmd/quellet/report.h): Prometheus text format for a path ending in
// ".prom", JSON otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fatal.h"
#include "base/mask.h"
#include "base/quote.h"
#include "cmd/quellet/check.h"
#include "cmd/quellet/report.h"
#include "internal/voice/config.h"
#ifdef QUELLET_TEST_HOOKS
#include "internal/voice/ws_transport.h"
#endif

namespace {

constexpr const char* kDefaultSentence = "北京今天的天气怎么样，需要带伞吗。";
constexpr const char* kWAVPath = "out_tts.wav";

// A failed write to standard output is fatal (writeStdout, flushStdout).
template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  base::writeStdout(fmt::format(format, std::forward<Args>(args)...));
}

// Everything the run takes from its environment, read once at the start.
struct Settings {
  base::Result<voice::Config> cfg;  // the key from VOLC_API_KEY, its _FILE or the credential
  std::string reportPath;           // QUELLET_REPORT
};

Settings readEnvironment() {
#ifdef QUELLET_TEST_HOOKS
  // The tests' build only (quellet_testhooks): a shorter idle limit.
  if (const std::string ms = base::getenv("QUELLET_TEST_IDLE_LIMIT_MS"); !ms.empty()) {
    voice::setIdleLimitForTesting(std::chrono::milliseconds(std::atoll(ms.c_str())));
  }
#endif
  return Settings{.cfg = voice::Config::fromEnv(base::kAPIKeyCredential), .reportPath = base::getenv("QUELLET_REPORT")};
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = readEnvironment();
  std::string text = kDefaultSentence;
  if (argc > 1 && argv[1][0] != '\0') text = argv[1];
  if (!settings.cfg) quellet::Probe(settings.reportPath, voice::Config{}, text).fatal(settings.cfg.error().message());
  const voice::Config& cfg = *settings.cfg;
  quellet::Probe probe(settings.reportPath, cfg, text);
  if (cfg.APIKey.empty()) probe.fatal("缺 VOLC_API_KEY（见文件头用法）");

  out("配置：ASR-resource={}  TTS-resource={}  音色={}\n", base::quote(cfg.ASRResourceID),
      base::quote(cfg.TTSResourceID), base::quote(cfg.TTSVoiceType));
  out("\n[TTS] 合成：{}\n", base::quote(text));
  base::flushStdout();  // a run stopped during synthesis keeps these lines

  auto tts = probe.runTTS(cfg, text);
  if (!tts) probe.fatal("TTS 失败：" + tts.error().message());
  const std::vector<std::uint8_t>& audio = tts->pcm;
  const std::size_t samples = audio.size() / 2;
  const double seconds = static_cast<double>(samples) / quellet::kTTSRate;
  out("[TTS] ✅ 收到音频 {} 字节（PCM 24k 单声道，{:.1f} 秒）\n", audio.size(), seconds);
  if (tts->unfinished) {
    out("[TTS] ⚠️ 合成未正常结束：{}（音频可能不完整）\n",
        base::escapeControls(base::maskSecret(tts->unfinished->message(), cfg.APIKey)));
  }

  if (auto st = quellet::writeWAV(kWAVPath, audio, quellet::kTTSRate); !st) {
    out("[TTS] ⚠️ 存 WAV 失败：{}\n", st.error().message());
  } else {
    out("[TTS] 已存 out_tts.wav —— 可 `afplay out_tts.wav` 试听\n");
  }

  if (!cfg.ASREnabled()) {
    out("\n[ASR] 跳过（未配 ASR resource-id）\n");
    base::flushStdout();
    return probe.finish(0);
  }

  const auto pcm16k = quellet::downsample24kTo16k(audio);
  out("\n[ASR] 把合成音频降采样到 16k（{} 字节）喂识别…\n", pcm16k.size());
  base::flushStdout();
  auto transcript = probe.runASR(cfg, pcm16k);
  if (!transcript) probe.fatal("ASR 失败：" + transcript.error().message());
  out("[ASR] ✅ 转写结果：{}\n", base::quote(*transcript));
  out("\n🎉 若转写与原句大致一致，说明 ASR + TTS 两套协议都已被真火山验证通过。\n");
  base::flushStdout();
  return probe.finish(0);
}
