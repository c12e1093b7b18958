// quellet as a monitoring probe: with QUELLET_REPORT set to a path, a run
// writes a report of what it measured there once it ends, successful or not.
//
// A path ending in ".prom" gets the Prometheus text exposition format (for
// node_exporter's textfile collector): gauges named quellet_*, each with its
// HELP and TYPE lines, labelled by stage="tts" / stage="asr" where a figure
// exists for both stages. Any other path gets one JSON document. Both hold
// the same figures; a figure that is unknown (no audio arrived, no final
// result) is null in JSON and absent from the .prom file, and a stage that
// did not run says so ("ran": false, quellet_stage_ran 0) and has no other
// figure.
//
// Both also say which build wrote them: the JSON field "version" (the
// project's version, base/build_info.h) and the gauge
// quellet_build_info{version="…",commit="…"} 1.
//
// Durations are seconds of the monotonic clock, rounded to microseconds,
// each measured from the start of its stage:
//   connect        the session's connection and set-up (dial, TLS, upgrade,
//                  and for synthesis the two handshakes)
//   first audio    the first audio chunk taken from the synthesis session
//   first result   the first recognition result taken (text or final)
//   total          the whole stage, closing the session included
// and final after last packet: from the moment the last audio packet went
// out to the final result.
//
// Every text in a report (sentence, host, transcript, errors) is cleaned
// first: the API key replaced by "***", invalid UTF-8 by U+FFFD, cut to
// kReportTextMaxBytes; then escaped for its format.
//
// The file is written atomically: a temporary file beside it, then a rename.
//
// Probe: one per run, used by the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/quellet/cer.h"
#include "cmd/quellet/check.h"
#include "cmd/quellet/stage_times.h"

namespace voice {
struct Config;
}  // namespace voice

namespace quellet {

// The longest text a report holds, in bytes; a longer one is cut at a
// character boundary and ends in "…".
inline constexpr std::size_t kReportTextMaxBytes = 1024;

struct TTSReport {
  bool ran = false;
  std::optional<double> connectSeconds, firstAudioSeconds, totalSeconds;
  std::uint64_t audioBytes = 0;
  double audioSeconds = 0;               // whole samples / 24000
  std::optional<double> realTimeFactor;  // totalSeconds / audioSeconds; none without audio
  bool finishedNormally = false;
  std::optional<std::string> error;
};

struct ASRReport {
  bool ran = false;
  std::optional<double> connectSeconds, firstResultSeconds, finalAfterLastPacketSeconds, totalSeconds;
  std::uint64_t sentBytes = 0;
  std::optional<std::string> transcript;  // none after a failure
  std::optional<std::string> error;
};

struct Report {
  std::chrono::system_clock::time_point start;
  std::string host;     // this machine
  std::string service;  // the speech service's host (and port)
  std::string sentence;
  bool success = false;  // the run reached its end (exit status 0)
  int exitStatus = 1;
  TTSReport tts;
  ASRReport asr;
  std::optional<CER> cer;  // none unless recognition succeeded, or over the CER limits
};

// `s` fit for a report: every occurrence of a non-empty `secret` replaced by
// "***", invalid UTF-8 by U+FFFD, then cut to kReportTextMaxBytes.
std::string reportText(std::string_view s, std::string_view secret);

// The two formats; every text goes through reportText(…, secret).
std::string renderJSON(const Report& r, std::string_view secret);
std::string renderProm(const Report& r, std::string_view secret);

// Writes `data` to `path` through a temporary file in the same directory
// (mode 0644) and a rename; on failure the temporary file is removed and
// `path` is left as it was.
base::Status writeFileAtomically(const std::string& path, std::string_view data);

// The report in the format that the path's suffix selects, written atomically.
base::Status writeReport(const std::string& path, const Report& r, std::string_view secret);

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
