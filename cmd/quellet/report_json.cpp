/*
 * Turns a finished Report into one indented JSON text. renderJSON fills the document from top to
 * bottom and only reads the Report; the stage objects are built apart and then moved in, their
 * figures added only if the stage ran. Texts of the report pass through reportText, and absent
 * values become null.
 */
#include "cmd/quellet/report_json.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"

namespace quellet {
namespace {

using Json = nlohmann::ordered_json;

// ISO 8601 in UTC with milliseconds, e.g. "2025-03-01T08:00:00.250Z".
std::string isoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // 1740816000250 ms splits into 1740816000 s, which gmtime_r breaks into calendar fields, and a
  // rest of 250 that the format pads to three digits. tm counts years from 1900 and months from 0,
  // hence the two additions.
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

}  // namespace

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
  if (r.tts.ran) {
    // Success is derived from the missing error, so it means something only inside this branch: a
    // stage that never ran has no error either.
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
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. The rate can be null while distance and length are known.
    j["cer"] = {
        {"distance", r.cer->distance}, {"reference_length", r.cer->referenceLength}, {"rate", orNull(r.cer->rate)}};
  } else {
    j["cer"] = nullptr;
  }
  // Every text is valid UTF-8 by now; replace is only a second guard.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quellet
