// The probe: one run of quellet measured for its report
// (cmd/quellet/report.h). It wraps the two stages of cmd/quellet/check.h,
// notes their times and byte counts, scores the transcript against the
// sentence, and writes the report when the run ends.
//
// Probe: one per run, used by the main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/quellet/check.h"
#include "cmd/quellet/report.h"

namespace voice {
struct Config;
}  // namespace voice

namespace quellet {

// One run's probe. With an empty path it is off: runTTS and runASR only
// forward (no clock read, nothing noted) and nothing is written.
class Probe {
 public:
  // `limits` go to every runTTS and runASR.
  Probe(std::string path, const voice::Config& cfg, const std::string& sentence, StageLimits limits = {});
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool active() const { return !path_.empty(); }

  // quellet::runTTS and quellet::runASR, measured.
  base::Result<TTSAudio> runTTS(const voice::Config& cfg, const std::string& text);
  base::Result<std::string> runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k);

  // Writes the report for exit status `status` and returns `status`. A
  // failure to write is the line "[报告] ⚠️ 写报告失败：<error>" on standard
  // output.
  int finish(int status);
  // finish(1), then base::fatal(message).
  [[noreturn]] void fatal(std::string_view message);

  const Report& report() const { return report_; }

 private:
  std::string path_;
  std::string secret_;
  StageLimits limits_;
  Report report_;
};

}  // namespace quellet
