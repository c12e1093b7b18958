// quellet [options] [--] [sentence]: checks the speech credentials end to
// end. Synthesises the sentence, saves the audio as out_tts.wav (or the -o
// path; none with --no-wav), down-samples it to 16 kHz and streams it to
// recognition, then prints the transcript for the operator to compare with
// the sentence. The options (see kUsage) are parsed before anything else:
// --help, --version and a usage error (exit status 2) read no environment,
// connect nowhere and write no file.
//
// Environment: VOLC_API_KEY (required; or the file VOLC_API_KEY_FILE names,
// or the systemd credential volc-api-key), VOLC_ASR_RESOURCE_ID (recognition is
// skipped without it), VOLC_TTS_RESOURCE_ID, VOLC_TTS_VOICE; VOLC_SPEECH_HOST
// (host or host:port) points both sessions at another service.
// QUELLET_REPORT=<path> writes a report of the run there when it ends
// (cmd/quellet/report.h): Prometheus text format for a path ending in
// ".prom", JSON otherwise. QUELLET_IDLE_LIMIT_MS=<ms> shortens the idle
// limit of both connections (100 to 30000, default 30000: the transport's
// kIdleLimit). SIGTERM and SIGINT end the run with one fatal line, and the
// report is written.
#include <getopt.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cli.h"
#include "base/env.h"
#include "base/fatal.h"
#include "base/mask.h"
#include "base/quote.h"
#include "cmd/quellet/audio.h"
#include "cmd/quellet/check.h"
#include "cmd/quellet/file_output.h"
#include "cmd/quellet/probe.h"
#include "internal/voice/config.h"
#include "internal/voice/ws_transport.h"

namespace {

constexpr const char* kDefaultSentence = "北京今天的天气怎么样，需要带伞吗。";
constexpr const char* kWAVPath = "out_tts.wav";
constexpr std::string_view kTool = "quellet";

// The longest transcript printed in output 6, in bytes: far above any real
// sentence. A longer one is cut at a character boundary and the line says
// so, with its whole length.
constexpr std::size_t kMaxTranscriptShown = std::size_t{64} * 1024;

// The range QUELLET_IDLE_LIMIT_MS may set, in milliseconds: shorter than the
// transport's own limit only.
constexpr std::int64_t kMinIdleLimitMs = 100;
constexpr std::int64_t kMaxIdleLimitMs = std::chrono::milliseconds(voice::kIdleLimit).count();

constexpr const char* kUsage =
    "用法：quellet [选项] [--] [句子]\n"
    "\n"
    "合成句子（默认 \"北京今天的天气怎么样，需要带伞吗。\"），把音频存为 WAV，\n"
    "降采样到 16k 后送去识别，打印转写结果，以端到端检查语音服务的凭据。\n"
    "第一个操作数是句子，其余的操作数忽略；以 - 开头的句子写在 -- 之后。\n"
    "\n"
    "选项：\n"
    "  -o, --wav PATH   把 WAV 存到 PATH（默认当前目录的 out_tts.wav）\n"
    "      --no-wav     不存 WAV\n"
    "  -h, --help       显示本帮助并退出\n"
    "  -V, --version    显示版本和提交并退出\n"
    "\n"
    "环境变量：\n"
    "  VOLC_API_KEY          必填；两个会话的凭据，从不打印\n"
    "  VOLC_API_KEY_FILE     从该文件读取 key（去掉一个结尾换行）；systemd 凭据 volc-api-key 同样可用\n"
    "  VOLC_TTS_RESOURCE_ID  合成的 resource id（默认空）\n"
    "  VOLC_TTS_VOICE        合成的音色（默认空）\n"
    "  VOLC_ASR_RESOURCE_ID  识别的 resource id（默认空：跳过识别）\n"
    "  VOLC_SPEECH_HOST      语音服务的 host 或 host:port（默认 openspeech.bytedance.com）\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  受信任的证书（默认系统证书库）\n"
    "  QUELLET_REPORT        运行结束后把报告写到该路径（.prom 结尾为 Prometheus 文本格式，否则 JSON；默认空：不写）\n"
    "  QUELLET_IDLE_LIMIT_MS 连接的空闲时限，毫秒，100 到 30000（默认 30000）\n"
    "\n"
    "退出状态：\n"
    "  0  运行到结尾（WAV 未存或跳过识别也算）\n"
    "  1  致命错误（标准错误上一行，以 ❌ 开头）\n"
    "  2  用法错误\n"
    "\n"
    "手册：man quellet\n";

// A failed write to standard output is fatal (writeStdout, flushStdout).
template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  base::writeStdout(fmt::format(format, std::forward<Args>(args)...));
}

// What the command line asks for.
struct Options {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  std::string problem;                           // UsageError: what is wrong
  std::optional<std::string> wavPath{kWAVPath};  // none with --no-wav
  std::string sentence = kDefaultSentence;
};

constexpr int kNoWAV = 256;  // --no-wav has no short form

// Parses the options with getopt_long, which prints nothing (opterr = 0):
// the usage error is our own line. Options come first; the first operand
// (after "--" when it starts with '-') is the sentence.
Options parseOptions(int argc, char** argv) {
  static const option kLong[] = {{"wav", required_argument, nullptr, 'o'},
                                 {"no-wav", no_argument, nullptr, kNoWAV},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  auto usage = [&o](std::string problem) {
    o.action = Options::Action::UsageError;
    o.problem = std::move(problem);
    return o;
  };
  bool wavGiven = false, noWAV = false, help = false, version = false;
  opterr = 0;
  optind = 1;
  // '+': stop at the first operand; ':': a missing argument is ':'.
  for (int c; (c = getopt_long(argc, argv, "+:o:hV", kLong, nullptr)) != -1;) {
    const std::string arg = argv[optind - 1];
    switch (c) {
      case 'o':
        if (*optarg == '\0') return usage(fmt::format("选项 {} 的路径为空", base::quote(arg)));
        o.wavPath = optarg;
        wavGiven = true;
        break;
      case kNoWAV: noWAV = true; break;
      case 'h': help = true; break;
      case 'V': version = true; break;
      case ':': return usage(fmt::format("选项 {} 缺少参数", base::quote(arg)));
      default:
        // A known option given an argument it does not take ("--help=x"),
        // else an unknown one: the whole argument for a long option, the
        // letter for a short one.
        if (optopt == 'h' || optopt == 'V' || optopt == kNoWAV) {
          return usage(fmt::format("选项 {} 不带参数", base::quote(arg)));
        }
        if (optopt == 0 || arg.rfind("--", 0) == 0) return usage(fmt::format("未知选项 {}", base::quote(arg)));
        return usage(fmt::format("未知选项 {}", base::quote(std::string("-") + static_cast<char>(optopt))));
    }
  }
  if (help) {
    o.action = Options::Action::Help;
    return o;
  }
  if (version) {
    o.action = Options::Action::Version;
    return o;
  }
  if (wavGiven && noWAV) return usage("-o/--wav 与 --no-wav 不能同用");
  if (noWAV) o.wavPath.reset();
  if (optind < argc && argv[optind][0] != '\0') o.sentence = argv[optind];
  return o;
}

// Everything the run takes from its environment, read once at the start.
struct Settings {
  base::Result<voice::Config> cfg;                    // the key from VOLC_API_KEY, its _FILE or the credential
  std::string reportPath;                             // QUELLET_REPORT
  base::Result<std::chrono::milliseconds> idleLimit;  // QUELLET_IDLE_LIMIT_MS
};

// QUELLET_IDLE_LIMIT_MS: unset or empty is kIdleLimit; otherwise whole
// milliseconds from kMinIdleLimitMs to kMaxIdleLimitMs, or the error
// "QUELLET_IDLE_LIMIT_MS 无效：<value>（应为 100 到 30000 之间的整数毫秒）".
base::Result<std::chrono::milliseconds> idleLimitFrom(const std::string& value) {
  if (value.empty()) return std::chrono::milliseconds(voice::kIdleLimit);
  std::int64_t ms = 0;
  bool ok = value.size() <= 6;
  for (char c : value) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) ms = ms * 10 + (c - '0');
  }
  if (!ok || ms < kMinIdleLimitMs || ms > kMaxIdleLimitMs) {
    return base::fail(fmt::format("QUELLET_IDLE_LIMIT_MS 无效：{}（应为 {} 到 {} 之间的整数毫秒）", base::quote(value),
                                  kMinIdleLimitMs, kMaxIdleLimitMs));
  }
  return std::chrono::milliseconds(ms);
}

Settings readEnvironment() {
  return Settings{.cfg = voice::Config::fromEnv(base::kAPIKeyCredential),
                  .reportPath = base::getenv("QUELLET_REPORT"),
                  .idleLimit = idleLimitFrom(base::getenv("QUELLET_IDLE_LIMIT_MS"))};
}

// SIGTERM and SIGINT end the run through quellet::requestStop: the stage in
// progress fails with "收到信号 SIGTERM，运行中止" (or SIGINT), so the run
// ends with its one fatal line and its report. Both signals are blocked
// here, before any other thread exists (every thread inherits the mask),
// and taken by one thread that waits for them.
void stopOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      quellet::requestStop(fmt::format("收到信号 {}，运行中止", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    }
  }).detach();
}

// Output 6: the transcript, cut at kMaxTranscriptShown.
void printTranscript(const std::string& transcript) {
  if (transcript.size() <= kMaxTranscriptShown) {
    out("[ASR] ✅ 转写结果：{}\n", base::quote(transcript));
    return;
  }
  std::size_t cut = kMaxTranscriptShown;
  // Back to the start of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(transcript[cut]) & 0xC0) == 0x80; ++i) --cut;
  out("[ASR] ✅ 转写结果：{}（已截断：转写共 {} 字节，只显示前 {} 字节）\n",
      base::quote(std::string_view(transcript).substr(0, cut)), transcript.size(), cut);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseOptions(argc, argv);
  switch (opts.action) {
    case Options::Action::Help:
      base::writeStdout(kUsage);
      base::flushStdout();
      return 0;
    case Options::Action::Version:
      base::writeStdout(base::versionLine(kTool));
      base::flushStdout();
      return 0;
    case Options::Action::UsageError: std::fputs(base::usageErrorLine(kTool, opts.problem).c_str(), stderr); return 2;
    case Options::Action::Run: break;
  }
  stopOnSignals();
  const Settings settings = readEnvironment();
  const std::string& text = opts.sentence;
  if (!settings.cfg) quellet::Probe(settings.reportPath, voice::Config{}, text).fatal(settings.cfg.error().message());
  const voice::Config& cfg = *settings.cfg;
  quellet::StageLimits limits;
  if (settings.idleLimit) limits.transport.idleLimit = *settings.idleLimit;
  quellet::Probe probe(settings.reportPath, cfg, text, limits);
  if (cfg.APIKey.empty()) probe.fatal("缺 VOLC_API_KEY（见文件头用法）");
  if (!settings.idleLimit) probe.fatal(settings.idleLimit.error().message());
  // A stop between the stages (while the WAV is written, say) ends the run
  // there.
  auto stopIfAsked = [&probe] {
    if (auto why = quellet::stopReason()) probe.fatal(*why);
  };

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

  if (opts.wavPath) {
    const std::string& path = *opts.wavPath;
    if (auto st = quellet::writeWAV(path, audio, quellet::kTTSRate); !st) {
      out("[TTS] ⚠️ 存 WAV 失败：{}\n", base::escapeControls(st.error().message()));
    } else {
      const std::string shown = base::escapeControls(path);
      out("[TTS] 已存 {} —— 可 `afplay {}` 试听\n", shown, shown);
    }
  }
  stopIfAsked();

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
  printTranscript(*transcript);
  out("\n🎉 若转写与原句大致一致，说明 ASR + TTS 两套协议都已被真火山验证通过。\n");
  base::flushStdout();
  return probe.finish(0);
}
