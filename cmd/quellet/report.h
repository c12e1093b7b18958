// quellet as a monitoring probe: with QUELLET_REPORT set to a path, a run
// writes a report of what it measured there once it ends, successful or not
// (the probe that measures it: cmd/quellet/probe.h).
//
// A path ending in ".prom" gets the Prometheus text exposition format
// (cmd/quellet/report_prom.h), any other path one JSON document
// (cmd/quellet/report_json.h). Both hold the same figures; a figure that is
// unknown (no audio arrived, no final result) is null in JSON and absent
// from the .prom file, and a stage that did not run says so ("ran": false,
// quellet_stage_ran 0) and has no other figure. Both also say which build
// wrote them (base/build_info.h).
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
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/quellet/cer.h"

namespace quellet {

// The longest text a report holds, in bytes; a longer one is cut at a
// character boundary and ends in "…".
inline constexpr std::size_t kReportTextMaxBytes = 1024;

// U+FFFD, the replacement character, in UTF-8: what stands in a report for
// a byte that is not UTF-8 or a control the format cannot carry.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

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

// The report in the format that the path's suffix selects, every text
// through reportText(…, secret), written with writeFileAtomically
// (cmd/quellet/file_output.h).
base::Status writeReport(const std::string& path, const Report& r, std::string_view secret);

}  // namespace quellet
