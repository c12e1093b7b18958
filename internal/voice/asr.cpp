#include "internal/voice/asr.h"

#include <nlohmann/json.hpp>

namespace voice {
namespace {

using nlohmann::json;

// The transcript of an already parsed "result" value (see extractText).
std::string textOfResult(const json& v) {
  if (v.is_array() && !v.empty()) {
    bool shapeOK = true;
    std::string joined;
    for (const json& el : v) {
      if (el.is_null()) continue;  // a null element is an empty object
      if (!el.is_object()) {
        shapeOK = false;
        break;
      }
      auto it = el.find("text");
      if (it == el.end() || it->is_null()) continue;
      if (!it->is_string()) {
        shapeOK = false;
        break;
      }
      joined += it->get_ref<const std::string&>();
    }
    if (shapeOK && !joined.empty()) return joined;
  }
  if (v.is_object()) {
    auto it = v.find("text");
    if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  if (v.is_string()) return v.get<std::string>();
  return {};
}

}  // namespace

std::string buildASRRequest(std::string_view uid) {
  using nlohmann::ordered_json;
  ordered_json req;
  req["user"]["uid"] = uid.empty() ? std::string("velmorax") : std::string(uid);
  ordered_json& audio = req["audio"];
  audio["format"] = "pcm";
  audio["rate"] = AudioSampleRate;
  audio["bits"] = AudioBits;
  audio["channel"] = AudioChannels;
  audio["codec"] = "raw";
  ordered_json& request = req["request"];
  request["model_name"] = "bigmodel";
  request["language"] = "zh";
  request["enable_itn"] = true;
  request["enable_punc"] = true;
  request["result_type"] = "0";
  request["vad"]["vad_enable"] = true;
  request["vad"]["end_window_size"] = 800;
  return req.dump(-1, ' ', false, json::error_handler_t::replace);
}

ParsedASR parseASRResult(std::string_view payload) {
  ParsedASR out;
  json doc = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return out;
  if (doc.is_null()) return out;  // no type, no result
  if (!doc.is_object()) return out;
  auto type = doc.find("type");
  if (type != doc.end() && !type->is_null()) {
    if (!type->is_string()) return out;
    out.final = type->get_ref<const std::string&>() == "final";
  }
  auto result = doc.find("result");
  if (result != doc.end()) out.text = textOfResult(*result);
  out.ok = !out.text.empty() || out.final;
  return out;
}

std::string extractText(std::string_view raw) {
  if (raw.empty()) return {};
  json v = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {};
  return textOfResult(v);
}

}  // namespace voice
