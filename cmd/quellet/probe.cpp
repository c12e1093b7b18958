#include "cmd/quellet/probe.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/mask.h"
#include "cmd/quellet/audio.h"
#include "cmd/quellet/cer.h"
#include "cmd/quellet/stage_times.h"
#include "internal/voice/config.h"

namespace quellet {
namespace {

// The time from `from` to `to` in seconds, rounded to microseconds.
double elapsedSeconds(StageClock::time_point from, StageClock::time_point to) {
  return static_cast<double>(std::chrono::round<std::chrono::microseconds>(to - from).count()) / 1e6;
}

// elapsedSeconds up to `to`; none when `to` was never noted.
std::optional<double> elapsedSecondsTo(StageClock::time_point from, const std::optional<StageClock::time_point>& to) {
  if (!to) return std::nullopt;
  return elapsedSeconds(from, *to);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Probe::Probe(std::string path, const voice::Config& cfg, const std::string& sentence, StageLimits limits)
    : path_(std::move(path)), secret_(cfg.APIKey), limits_(std::move(limits)) {
  if (!active()) return;
  report_.start = std::chrono::system_clock::now();
  report_.host = hostName();
  report_.service = cfg.SpeechHost;
  report_.sentence = sentence;
}

base::Result<TTSAudio> Probe::runTTS(const voice::Config& cfg, const std::string& text) {
  if (!active()) return quellet::runTTS(cfg, text, nullptr, limits_);
  TTSTimes times;
  const auto start = StageClock::now();
  auto audio = quellet::runTTS(cfg, text, &times, limits_);
  const auto end = StageClock::now();
  TTSReport& t = report_.tts;
  t.ran = true;
  t.connectSeconds = elapsedSecondsTo(start, times.connected);
  t.firstAudioSeconds = elapsedSecondsTo(start, times.firstAudio);
  t.totalSeconds = elapsedSeconds(start, end);
  t.audioBytes = times.audioBytes;
  const std::uint64_t samples = times.audioBytes / 2;  // whole samples, as the result line counts them
  t.audioSeconds = static_cast<double>(samples) / kTTSRate;
  if (t.audioSeconds > 0) t.realTimeFactor = std::round(*t.totalSeconds / t.audioSeconds * 1e6) / 1e6;
  t.finishedNormally = times.finishedNormally;
  // An unfinished synthesis that delivered audio is no failure of the stage:
  // finished_normally says it (and the warning line says why).
  if (!audio) t.error = audio.error().message();
  return audio;
}

base::Result<std::string> Probe::runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k) {
  if (!active()) return quellet::runASR(cfg, pcm16k, nullptr, limits_);
  ASRTimes times;
  const auto start = StageClock::now();
  auto transcript = quellet::runASR(cfg, pcm16k, &times, limits_);
  const auto end = StageClock::now();  // the feeder has been joined: `times` is complete
  ASRReport& a = report_.asr;
  a.ran = true;
  a.connectSeconds = elapsedSecondsTo(start, times.connected);
  a.firstResultSeconds = elapsedSecondsTo(start, times.firstResult);
  if (times.lastPacket && times.finalResult) {
    a.finalAfterLastPacketSeconds = std::max(0.0, elapsedSeconds(*times.lastPacket, *times.finalResult));
  }
  a.totalSeconds = elapsedSeconds(start, end);
  a.sentBytes = times.sentBytes;
  if (transcript) {
    a.transcript = *transcript;
    report_.cer = characterErrorRate(report_.sentence, *transcript);
  } else {
    a.error = transcript.error().message();
  }
  return transcript;
}

int Probe::finish(int status) {
  if (!active()) return status;
  report_.exitStatus = status;
  report_.success = status == 0;
  if (auto st = writeReport(path_, report_, secret_); !st) {
    // The error names our own path and the system's reason, nothing secret.
    fmt::print(stdout, "[报告] ⚠️ 写报告失败：{}\n", st.error().message());
    std::fflush(stdout);
  }
  return status;
}

void Probe::fatal(std::string_view message) {
  finish(1);
  // A service may echo the key in its error text: the line never shows it.
  base::fatal(base::maskSecret(message, secret_));
}

}  // namespace quellet
