/*
 * Builds the Prometheus text form of a Report as a run of gauge families. renderProm creates one
 * PromWriter and passes it through stageFamilies and figureFamilies, which append to the same
 * buffer, so the order of calls is the order in the file; take then hands the buffer over. An
 * unknown figure reaches the writer as an empty sample list and leaves nothing behind. Texts of
 * the report travel in labels, through reportText and then labelValue, while the sample values are
 * numbers.
 */
#include "cmd/quellet/report_prom.h"

#include <vector>

#include <fmt/format.h>

#include "base/build_info.h"

namespace quellet {
namespace {

// A label value: backslash, double quote and line feed escaped; the other
// controls, which the format leaves raw, become U+FFFD.
std::string labelValue(std::string_view s) {
  // The scan goes byte by byte: each byte of a multi-byte UTF-8 character is 0x80 or higher, so
  // none can match the ASCII tests and such characters pass through whole. Escapes can make the
  // result longer than the input; the reserve is only a first guess.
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
      out += kReplacementChar;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += kReplacementChar;  // a C1 control (U+0080..U+009F)
      // Skips the second byte as well, so the pair C2 85 becomes one U+FFFD and no stray
      // continuation byte is left behind.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// fmt prints the shortest decimal that reads back as the same double, so 0.25 stays 0.25 and no
// precision is lost.
std::string sampleValue(double v) { return fmt::format("{}", v); }

// Gauge families, each written with its HELP and TYPE lines and only when
// it has a sample.
class PromWriter {
 public:
  struct Sample {
    std::string labels;  // `name="value",...` already escaped, or empty
    std::string value;
  };
  void family(std::string_view name, std::string_view help, const std::vector<Sample>& samples) {
    // Lets callers pass an empty list for an unknown figure without a check of their own; a HELP
    // and TYPE pair with no sample is never written.
    if (samples.empty()) return;
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
    for (const Sample& s : samples) {
      if (s.labels.empty()) {
        out_ += fmt::format("{} {}\n", name, s.value);
      } else {
        out_ += fmt::format("{}{{{}}} {}\n", name, s.labels, s.value);
      }
    }
  }
  // Moves the buffer out, so it has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

using Sample = PromWriter::Sample;

std::string stageLabel(std::string_view stage) { return fmt::format("stage=\"{}\"", stage); }

// `name="value"` for a text of the report.
std::string textLabel(std::string_view name, std::string_view value, std::string_view secret) {
  return fmt::format("{}=\"{}\"", name, labelValue(reportText(value, secret)));
}

// A sample labelled with `stage`, added when the figure is known.
template <class T>
void addStageSample(std::vector<Sample>& samples, std::string_view stage, const std::optional<T>& v) {
  if (v) samples.push_back({stageLabel(stage), sampleValue(static_cast<double>(*v))});
}

Sample unlabelled(double v) { return {"", sampleValue(v)}; }

// One sample without labels, or none when the figure is not there.
std::vector<Sample> unlabelledIf(bool present, double v) {
  // The value is an argument and so is computed even when `present` is false; callers must pass an
  // expression that is valid in both cases.
  if (!present) return {};
  return {unlabelled(v)};
}

std::vector<Sample> unlabelledIf(const std::optional<double>& v) {
  if (!v) return {};
  return {unlabelled(*v)};
}

// The families with a sample for each stage that ran.
void stageFamilies(PromWriter& w, const Report& r, std::string_view secret) {
  struct Stage {
    std::string_view name;
    bool ran;
    // A reference into the Report, which therefore has to outlive the table; the durations are
    // copied.
    const std::optional<std::string>& error;
    std::optional<double> connect, total;
  };
  const Stage stages[] = {
      {"tts", r.tts.ran, r.tts.error, r.tts.connectSeconds, r.tts.totalSeconds},
      {"asr", r.asr.ran, r.asr.error, r.asr.connectSeconds, r.asr.totalSeconds},
  };
  std::vector<Sample> ran, success, connect, total, errors;
  for (const Stage& s : stages) {
    ran.push_back({stageLabel(s.name), s.ran ? "1" : "0"});
    // Both stages get a "ran" sample before this jump. Without the jump, a stage that never ran
    // would count as a success, merely because its error is empty.
    if (!s.ran) continue;
    success.push_back({stageLabel(s.name), s.error ? "0" : "1"});
    addStageSample(connect, s.name, s.connect);
    addStageSample(total, s.name, s.total);
    // The value is fixed at 1 because a gauge holds only a number: the text travels in a label,
    // next to the one that names the stage.
    if (s.error) errors.push_back({stageLabel(s.name) + "," + textLabel("error", *s.error, secret), "1"});
  }
  w.family("quellet_stage_ran", "1 when the stage ran, 0 when it did not (it then has no other figure).", ran);
  w.family("quellet_stage_success", "1 when the stage succeeded, 0 when it failed.", success);
  w.family("quellet_stage_connect_seconds", "Connection and set-up of the stage's session.", connect);
  w.family("quellet_stage_total_seconds", "The whole stage, closing the session included.", total);
  w.family("quellet_stage_error_info", "The error of a stage that failed; always 1.", errors);
}

// The families of one stage's own figures, and of the character error rate.
void figureFamilies(PromWriter& w, const Report& r, std::string_view secret) {
  const bool tts = r.tts.ran, asr = r.asr.ran;
  w.family("quellet_tts_first_audio_seconds", "From the start of synthesis to the first audio chunk.",
           tts ? unlabelledIf(r.tts.firstAudioSeconds) : std::vector<Sample>{});
  w.family("quellet_tts_audio_bytes", "Bytes of 24 kHz 16-bit mono PCM received.",
           unlabelledIf(tts, static_cast<double>(r.tts.audioBytes)));
  w.family("quellet_tts_audio_seconds", "Duration of the audio received.", unlabelledIf(tts, r.tts.audioSeconds));
  w.family("quellet_tts_real_time_factor", "Synthesis time divided by the audio's duration.",
           tts ? unlabelledIf(r.tts.realTimeFactor) : std::vector<Sample>{});
  w.family("quellet_tts_finished_normally", "1 when the service ended the synthesis stream itself.",
           unlabelledIf(tts, r.tts.finishedNormally ? 1 : 0));
  w.family("quellet_asr_first_result_seconds", "From the start of recognition to the first result.",
           asr ? unlabelledIf(r.asr.firstResultSeconds) : std::vector<Sample>{});
  w.family("quellet_asr_final_after_last_packet_seconds", "From the last audio packet sent to the final result.",
           asr ? unlabelledIf(r.asr.finalAfterLastPacketSeconds) : std::vector<Sample>{});
  w.family("quellet_asr_sent_bytes", "Bytes of 16 kHz audio sent to recognition.",
           unlabelledIf(asr, static_cast<double>(r.asr.sentBytes)));
  std::vector<Sample> transcript;
  if (asr && r.asr.transcript) transcript.push_back({textLabel("transcript", *r.asr.transcript, secret), "1"});
  w.family("quellet_asr_transcript_info", "The transcript; always 1.", transcript);

  const bool cer = r.cer.has_value();
  w.family("quellet_cer_distance", "Edit distance of the transcript to the sentence, in code points.",
           unlabelledIf(cer, cer ? static_cast<double>(r.cer->distance) : 0));
  w.family("quellet_cer_reference_length", "Code points of the sentence that count for the character error rate.",
           unlabelledIf(cer, cer ? static_cast<double>(r.cer->referenceLength) : 0));
  // The rate is optional in its own right, so distance and reference length can appear without it.
  w.family("quellet_cer_rate", "Character error rate: the distance divided by the reference length.",
           cer ? unlabelledIf(r.cer->rate) : std::vector<Sample>{});
}

}  // namespace

std::string renderProm(const Report& r, std::string_view secret) {
  PromWriter w;
  // Milliseconds divided by 1e3 keep the fraction: 1740816000250 becomes 1740816000.25.
  const double start =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(r.start.time_since_epoch()).count()) /
      1e3;
  w.family("quellet_start_time_seconds", "Start of the run, in seconds since the Unix epoch.", {unlabelled(start)});
  w.family("quellet_info", "The run's host, speech service and sentence; always 1.",
           {{textLabel("host", r.host, secret) + "," + textLabel("service", r.service, secret) + "," +
                 textLabel("sentence", r.sentence, secret),
             "1"}});
  w.family(
      "quellet_build_info", "The version and the commit quellet was built from; always 1.",
      {{fmt::format("version=\"{}\",commit=\"{}\"", labelValue(base::buildVersion()), labelValue(base::buildCommit())),
        "1"}});
  w.family("quellet_success", "1 when the run reached its end, 0 after a failure.", {unlabelled(r.success ? 1 : 0)});
  w.family("quellet_exit_status", "The exit status of the run.", {unlabelled(r.exitStatus)});
  stageFamilies(w, r, secret);
  figureFamilies(w, r, secret);
  return w.take();
}

}  // namespace quellet
