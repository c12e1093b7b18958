/*
 * Measures the synthesis and recognition stages of one run, collects the figures in a Report and
 * writes it as JSON or as Prometheus gauges. Probe wraps the two stage calls: it reads the clock
 * before and after, turns the moments the stage noted into seconds and keeps them in report_.
 * finish then adds the exit status and hands report_ to writeReport, so a stage run after finish
 * is not in the file. Texts stay raw in report_; reportText masks, repairs and cuts them only
 * while rendering.
 */
#include "cmd/quellet/report.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/fatal.h"
#include "base/mask.h"
#include "base/quote.h"
#include "cmd/quellet/check.h"
#include "internal/voice/config.h"

namespace quellet {
namespace {

using Json = nlohmann::ordered_json;

// Both strings take three bytes, which reportText counts against its limit like any other text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// Seconds from `from` to `to`, rounded to microseconds.
double seconds(StageClock::time_point from, StageClock::time_point to) {
  // Rounding to whole microseconds comes before the division, so 1,234,567,890 ns becomes
  // 1,234,568 µs and then 1.234568, without a long tail of digits.
  return static_cast<double>(std::chrono::round<std::chrono::microseconds>(to - from).count()) / 1e6;
}

// A moment the stage never reached stays absent, which later gives null in JSON and no sample in
// the gauges; a 0 here would read as a measured time.
std::optional<double> secondsTo(StageClock::time_point from, const std::optional<StageClock::time_point>& to) {
  if (!to) return std::nullopt;
  return seconds(from, *to);
}

std::string hostName() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the string ends
  // even if the name was truncated. A failure gives an empty host, not an error.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// ISO 8601 in UTC with milliseconds, e.g. "2025-03-01T08:00:00.250Z".
std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// ---- The exposition format ----

// A label value: backslash, double quote and line feed escaped; the other
// controls, which the format leaves raw, become U+FFFD.
std::string promLabel(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += kReplacement;  // a C1 control (U+0080..U+009F)
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

std::string promNumber(double v) { return fmt::format("{}", v); }

// Gauge families, each written with its HELP and TYPE lines and only when
// it has a sample.
class PromWriter {
 public:
  struct Sample {
    std::string labels;  // `name="value",...` already escaped, or empty
    std::string value;
  };
  void family(std::string_view name, std::string_view help, const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    for (const Sample& s : samples) {
      if (s.labels.empty()) {
        out_ += fmt::format("{} {}\n", name, s.value);
      } else {
        // Doubled braces are fmt's escape for literal ones: the line comes out as
        // quellet_stage_ran{stage="tts"} 1.
        out_ += fmt::format("{}{{{}}} {}\n", name, s.labels, s.value);
      }
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string stageLabel(std::string_view stage) { return fmt::format("stage=\"{}\"", stage); }

template <class T>
void addIf(std::vector<PromWriter::Sample>& samples, std::string_view stage, const std::optional<T>& v) {
  if (v) samples.push_back({stageLabel(stage), promNumber(static_cast<double>(*v))});
}

PromWriter::Sample plain(double v) { return {"", promNumber(v)}; }

std::vector<PromWriter::Sample> plainIf(bool present, double v) {
  if (!present) return {};
  return {plain(v)};
}

std::vector<PromWriter::Sample> plainIf(const std::optional<double>& v) {
  if (!v) return {};
  return {plain(*v)};
}

}  // namespace

std::string reportText(std::string_view s, std::string_view secret) {
  // The key is masked before the cut: with the cut first, a key lying across the limit would lose
  // its tail, no longer match and leave its beginning in the report.
  const std::string redacted = base::maskSecret(s, secret);
  std::string out;
  out.reserve(std::min(redacted.size(), kReportTextMaxBytes));
  std::size_t fits = 0;  // the longest prefix of `out` that leaves room for the ellipsis
  for (std::string_view rest = redacted; !rest.empty();) {
    std::size_t width = 0;
    const bool valid = base::decodeRune(rest, width) >= 0;
    const std::string_view piece = valid ? rest.substr(0, width) : kReplacement;
    // With 342 characters of three bytes, `fits` stops at 1020, since 1023 plus an ellipsis would
    // exceed 1024. The last character would bring 1026, so the text falls back to 1020 bytes and
    // ends at 1023 with the ellipsis. A valid text of exactly 1024 bytes does not enter this
    // branch and stays whole.
    if (out.size() + piece.size() > kReportTextMaxBytes) {
      out.resize(fits);
      out += kEllipsis;
      break;
    }
    out += piece;
    if (out.size() + kEllipsis.size() <= kReportTextMaxBytes) fits = out.size();
    rest.remove_prefix(width);
  }
  return out;
}

std::string renderJSON(const Report& r, std::string_view secret) {
  auto text = [&](const std::optional<std::string>& s) -> Json {
    return s ? Json(reportText(*s, secret)) : Json(nullptr);
  };
  Json j;
  j["start_time"] = isoTime(r.start);
  j["version"] = std::string(base::buildVersion());
  j["host"] = reportText(r.host, secret);
  j["service"] = reportText(r.service, secret);
  j["sentence"] = reportText(r.sentence, secret);
  j["success"] = r.success;
  j["exit_status"] = r.exitStatus;

  Json tts;
  tts["ran"] = r.tts.ran;
  // A stage that did not run keeps only "ran"; its default zeros, such as audio_bytes, would
  // otherwise look measured.
  if (r.tts.ran) {
    tts["success"] = !r.tts.error;
    tts["connect_seconds"] = orNull(r.tts.connectSeconds);
    tts["first_audio_seconds"] = orNull(r.tts.firstAudioSeconds);
    tts["total_seconds"] = orNull(r.tts.totalSeconds);
    tts["audio_bytes"] = r.tts.audioBytes;
    tts["audio_seconds"] = r.tts.audioSeconds;
    tts["real_time_factor"] = orNull(r.tts.realTimeFactor);
    tts["finished_normally"] = r.tts.finishedNormally;
    tts["error"] = text(r.tts.error);
  }
  j["tts"] = std::move(tts);

  Json asr;
  asr["ran"] = r.asr.ran;
  if (r.asr.ran) {
    asr["success"] = !r.asr.error;
    asr["connect_seconds"] = orNull(r.asr.connectSeconds);
    asr["first_result_seconds"] = orNull(r.asr.firstResultSeconds);
    asr["final_after_last_packet_seconds"] = orNull(r.asr.finalAfterLastPacketSeconds);
    asr["total_seconds"] = orNull(r.asr.totalSeconds);
    asr["sent_bytes"] = r.asr.sentBytes;
    asr["transcript"] = text(r.asr.transcript);
    asr["error"] = text(r.asr.error);
  }
  j["asr"] = std::move(asr);

  if (r.cer) {
    j["cer"] = {
        {"distance", r.cer->distance}, {"reference_length", r.cer->referenceLength}, {"rate", orNull(r.cer->rate)}};
  } else {
    j["cer"] = nullptr;
  }
  // Every text is valid UTF-8 by now; replace is only a second guard.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// `name="value"` for a text of the report.
std::string textLabel(std::string_view name, std::string_view value, std::string_view secret) {
  // reportText goes first: promLabel's test for C1 controls needs valid UTF-8, and a cut after
  // escaping could part a backslash from its quote. The limit thus counts unescaped bytes; 1024
  // double quotes become 2048 bytes in the file.
  return fmt::format("{}=\"{}\"", name, promLabel(reportText(value, secret)));
}

// The families with a sample for each stage that ran.
void promStages(PromWriter& w, const Report& r, std::string_view secret) {
  using Sample = PromWriter::Sample;
  struct Stage {
    std::string_view name;
    bool ran;
    const std::optional<std::string>& error;
    std::optional<double> connect, total;
  };
  const Stage stages[] = {
      {"tts", r.tts.ran, r.tts.error, r.tts.connectSeconds, r.tts.totalSeconds},
      {"asr", r.asr.ran, r.asr.error, r.asr.connectSeconds, r.asr.totalSeconds},
  };
  // One list per family, filled stage by stage and written after the loop, since the exposition
  // format wants all lines of a family together under its HELP and TYPE.
  std::vector<Sample> ran, success, connect, total, errors;
  for (const Stage& s : stages) {
    ran.push_back({stageLabel(s.name), s.ran ? "1" : "0"});
    if (!s.ran) continue;
    success.push_back({stageLabel(s.name), s.error ? "0" : "1"});
    addIf(connect, s.name, s.connect);
    addIf(total, s.name, s.total);
    if (s.error) errors.push_back({stageLabel(s.name) + "," + textLabel("error", *s.error, secret), "1"});
  }
  w.family("quellet_stage_ran", "1 when the stage ran, 0 when it did not (it then has no other figure).", ran);
  w.family("quellet_stage_success", "1 when the stage succeeded, 0 when it failed.", success);
  w.family("quellet_stage_connect_seconds", "Connection and set-up of the stage's session.", connect);
  w.family("quellet_stage_total_seconds", "The whole stage, closing the session included.", total);
  w.family("quellet_stage_error_info", "The error of a stage that failed; always 1.", errors);
}

// The families of one stage's own figures, and of the character error rate.
void promFigures(PromWriter& w, const Report& r, std::string_view secret) {
  using Sample = PromWriter::Sample;
  // Figures such as audioBytes have no empty state, only a default 0, so `ran` decides if they
  // appear: a stage that ran without audio shows 0, one that did not run shows nothing.
  const bool tts = r.tts.ran, asr = r.asr.ran;
  w.family("quellet_tts_first_audio_seconds", "From the start of synthesis to the first audio chunk.",
           tts ? plainIf(r.tts.firstAudioSeconds) : std::vector<Sample>{});
  w.family("quellet_tts_audio_bytes", "Bytes of 24 kHz 16-bit mono PCM received.",
           plainIf(tts, static_cast<double>(r.tts.audioBytes)));
  w.family("quellet_tts_audio_seconds", "Duration of the audio received.", plainIf(tts, r.tts.audioSeconds));
  w.family("quellet_tts_real_time_factor", "Synthesis time divided by the audio's duration.",
           tts ? plainIf(r.tts.realTimeFactor) : std::vector<Sample>{});
  w.family("quellet_tts_finished_normally", "1 when the service ended the synthesis stream itself.",
           plainIf(tts, r.tts.finishedNormally ? 1 : 0));
  w.family("quellet_asr_first_result_seconds", "From the start of recognition to the first result.",
           asr ? plainIf(r.asr.firstResultSeconds) : std::vector<Sample>{});
  w.family("quellet_asr_final_after_last_packet_seconds", "From the last audio packet sent to the final result.",
           asr ? plainIf(r.asr.finalAfterLastPacketSeconds) : std::vector<Sample>{});
  w.family("quellet_asr_sent_bytes", "Bytes of 16 kHz audio sent to recognition.",
           plainIf(asr, static_cast<double>(r.asr.sentBytes)));
  std::vector<Sample> transcript;
  if (asr && r.asr.transcript) transcript.push_back({textLabel("transcript", *r.asr.transcript, secret), "1"});
  w.family("quellet_asr_transcript_info", "The transcript; always 1.", transcript);

  const bool cer = r.cer.has_value();
  // The inner conditional is needed because arguments are evaluated before plainIf looks at `cer`;
  // without it an empty r.cer would be dereferenced.
  w.family("quellet_cer_distance", "Edit distance of the transcript to the sentence, in code points.",
           plainIf(cer, cer ? static_cast<double>(r.cer->distance) : 0));
  w.family("quellet_cer_reference_length", "Code points of the sentence that count for the character error rate.",
           plainIf(cer, cer ? static_cast<double>(r.cer->referenceLength) : 0));
  w.family("quellet_cer_rate", "Character error rate: the distance divided by the reference length.",
           cer ? plainIf(r.cer->rate) : std::vector<Sample>{});
}

}  // namespace

std::string renderProm(const Report& r, std::string_view secret) {
  PromWriter w;
  const double start =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(r.start.time_since_epoch()).count()) /
      1e3;
  w.family("quellet_start_time_seconds", "Start of the run, in seconds since the Unix epoch.", {plain(start)});
  w.family("quellet_info", "The run's host, speech service and sentence; always 1.",
           {{textLabel("host", r.host, secret) + "," + textLabel("service", r.service, secret) + "," +
                 textLabel("sentence", r.sentence, secret),
             "1"}});
  w.family(
      "quellet_build_info", "The version and the commit quellet was built from; always 1.",
      {{fmt::format("version=\"{}\",commit=\"{}\"", promLabel(base::buildVersion()), promLabel(base::buildCommit())),
        "1"}});
  w.family("quellet_success", "1 when the run reached its end, 0 after a failure.", {plain(r.success ? 1 : 0)});
  w.family("quellet_exit_status", "The exit status of the run.", {plain(r.exitStatus)});
  promStages(w, r, secret);
  promFigures(w, r, secret);
  return w.take();
}

base::Status writeFileAtomically(const std::string& path, std::string_view data) {
  const std::span<const std::uint8_t> parts[] = {{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}};
  return replaceFile(path, parts, 0600, 0644);
}

base::Status writeReport(const std::string& path, const Report& r, std::string_view secret) {
  // The length test keeps size() - 5 from wrapping around on short paths. The match is
  // case-sensitive and only at the end: run.prom gives gauges, run.PROM and run.prom.txt give
  // JSON.
  const bool prom = path.size() >= 5 && path.compare(path.size() - 5, 5, ".prom") == 0;
  return writeFileAtomically(path, prom ? renderProm(r, secret) : renderJSON(r, secret));
}

Probe::Probe(std::string path, const voice::Config& cfg, const std::string& sentence, StageLimits limits)
    : path_(std::move(path)), secret_(cfg.APIKey), limits_(std::move(limits)) {
  // A probe that is off still keeps the key and the limits, because fatal masks with the one and
  // the forwarded stages run under the other; only the report stays at its defaults.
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
  // All of this is noted for a failed call too, so a report can show how far the stage got, for
  // instance a connection time without a first audio time.
  t.ran = true;
  t.connectSeconds = secondsTo(start, times.connected);
  t.firstAudioSeconds = secondsTo(start, times.firstAudio);
  t.totalSeconds = seconds(start, end);
  t.audioBytes = times.audioBytes;
  // Two bytes make a sample, so an odd last byte is dropped: 48,001 bytes are 24,000 samples, one
  // second of audio.
  const std::uint64_t samples = times.audioBytes / 2;  // whole samples, as the result line counts them
  t.audioSeconds = static_cast<double>(samples) / kTTSRate;
  // Without audio the factor stays absent, which also avoids a division by zero. 1.5 s spent on 2
  // s of audio gives 0.75; a value under 1 is faster than real time.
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
  a.connectSeconds = secondsTo(start, times.connected);
  a.firstResultSeconds = secondsTo(start, times.firstResult);
  // The difference needs both moments. Should the final result carry the earlier time, say 2.10 s
  // against 2.15 s for the last packet, the figure is held at 0 instead of -0.05.
  if (times.lastPacket && times.finalResult) {
    a.finalAfterLastPacketSeconds = std::max(0.0, seconds(*times.lastPacket, *times.finalResult));
  }
  a.totalSeconds = seconds(start, end);
  a.sentBytes = times.sentBytes;
  if (transcript) {
    a.transcript = *transcript;
    // Compares with the sentence given to the constructor, in its raw form, since masking or
    // cutting either text first would change the rate. After a failure no rate is computed.
    report_.cer = characterErrorRate(report_.sentence, *transcript);
  } else {
    a.error = transcript.error().message();
  }
  return transcript;
}

int Probe::finish(int status) {
  if (!active()) return status;
  // Both fields are set before the write because the renderers read them. A failed write is
  // printed but leaves the returned status as it was, so reporting does not turn a good run into a
  // failed one.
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
  // The report has to go first, since base::fatal does not return. With the probe off, finish
  // returns at once and the message is still masked.
  finish(1);
  // A service may echo the key in its error text: the line never shows it.
  base::fatal(base::maskSecret(message, secret_));
}

}  // namespace quellet
