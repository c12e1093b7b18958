// The recognition protocol's payloads without the session: the request
// JSON and the parsing of result payloads (see asr.h). No connection here,
// so the fuzz targets and the frame tests link it alone.
#include "internal/voice/asr.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace voice {
namespace {

using nlohmann::json;

bool isHex4(std::string_view s) {
  if (s.size() < 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

unsigned hex4(std::string_view s) {
  return static_cast<unsigned>(std::strtoul(std::string(s.substr(0, 4)).c_str(), nullptr, 16));
}

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies the escape at in[i] (a backslash) to `out`, a lone surrogate escape
// as "\ufffd"; returns the index after it.
std::size_t copyEscape(std::string_view in, std::size_t i, std::string& out) {
  const std::size_t n = in.size();
  if (i + 1 < n && in[i + 1] == 'u' && isHex4(in.substr(i + 2))) {
    const unsigned u = hex4(in.substr(i + 2));
    if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= n && in[i + 6] == '\\' && in[i + 7] == 'u' &&
        isHex4(in.substr(i + 8))) {
      const unsigned lo = hex4(in.substr(i + 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {  // a whole pair
        out.append(in.substr(i, 12));
        return i + 12;
      }
    }
    out.append(u >= 0xD800 && u <= 0xDFFF ? std::string_view("\\ufffd") : in.substr(i, 6));
    return i + 6;
  }
  out.append(in.substr(i, 2));  // any other escape, valid or not, as it is
  return i + 2;
}

// Copies the string whose opening quote is at in[i] to `out`, each byte of
// invalid UTF-8 as U+FFFD; returns the index after its closing quote (or the
// end of the text).
std::size_t copyString(std::string_view in, std::size_t i, std::string& out) {
  out.push_back('"');
  ++i;
  while (i < in.size()) {
    const auto ch = static_cast<unsigned char>(in[i]);
    if (ch == '"') {
      out.push_back('"');
      return i + 1;
    }
    if (ch == '\\') {
      i = copyEscape(in, i, out);
      continue;
    }
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
      ++i;
      continue;
    }
    std::size_t width = 1;
    if (base::decodeCodePoint(in.substr(i), width) < 0) {
      out.append(kReplacement);
      i += 1;
    } else {
      out.append(in.substr(i, width));
      i += width;
    }
  }
  return i;
}

}  // namespace

std::string lenientJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      i = copyString(in, i, out);
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < n && isNumberChar(in[j])) ++j;
      const std::string token(in.substr(i, j - i));
      // A number past the range of double is never read: make it 0.
      out.append(std::isfinite(std::strtod(token.c_str(), nullptr)) ? token : std::string("0"));
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

namespace {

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
  // A raw NUL is never valid JSON, but the parser stops at one that follows a
  // complete value and reports success.
  if (payload.find('\0') != std::string_view::npos) return out;
  json doc = json::parse(lenientJSON(payload), nullptr, /*allow_exceptions=*/false);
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
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return {};
  json v = json::parse(lenientJSON(raw), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return {};
  return textOfResult(v);
}

}  // namespace voice
