#include "internal/voice/config.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "secrets/secrets.h"

namespace voice {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one (overlong forms, surrogates and code points above U+10FFFF
// are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](std::size_t k) { return (at(k) & 0xc0u) == 0x80u; };
  const unsigned b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const unsigned b1 = at(i + 1);
    if (b == 0xe0 && b1 < 0xa0) return 0;  // overlong
    if (b == 0xed && b1 > 0x9f) return 0;  // surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const unsigned b1 = at(i + 1);
    if (b == 0xf0 && b1 < 0x90) return 0;  // overlong
    if (b == 0xf4 && b1 > 0x8f) return 0;  // above U+10FFFF
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Appends `s` as a JSON string the way Go's encoding/json writes it by
// default: HTML-sensitive characters and the JavaScript line separators
// escaped, each invalid UTF-8 byte replaced by U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

base::Status readField(const nlohmann::json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::fail(std::string("voice config: ") + key + " is not a string");
  }
  field = it->get<std::string>();
  return {};
}

}  // namespace

bool Config::ASREnabled() const { return !APIKey.empty() && !ASRResourceID.empty(); }

bool Config::TTSEnabled() const { return !APIKey.empty() && !TTSResourceID.empty() && !TTSVoiceType.empty(); }

bool Config::Enabled() const { return ASREnabled() && TTSEnabled(); }

base::Result<Config> Config::EncryptedForStore() const {
  Config out = *this;
  if (APIKey.empty()) return out;
  auto sealed = secrets::Encrypt(APIKey);
  if (!sealed) return base::fail(sealed.error());
  out.APIKey = std::move(*sealed);
  return out;
}

Config Config::DecryptFromStore() const {
  Config out = *this;
  if (APIKey.empty()) return out;
  if (auto opened = secrets::Decrypt(APIKey)) out.APIKey = std::move(*opened);
  return out;
}

std::string Config::toJSON() const {
  std::string out;
  out.reserve(80 + APIKey.size() + ASRResourceID.size() + TTSResourceID.size() + TTSVoiceType.size());
  out += "{\"api_key\":";
  appendJSONString(out, APIKey);
  out += ",\"asr_resource_id\":";
  appendJSONString(out, ASRResourceID);
  out += ",\"tts_resource_id\":";
  appendJSONString(out, TTSResourceID);
  out += ",\"tts_voice_type\":";
  appendJSONString(out, TTSVoiceType);
  out += '}';
  return out;
}

base::Result<Config> Config::fromJSON(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return base::fail("voice config: invalid JSON");
  if (!parsed.is_object()) return base::fail("voice config: not a JSON object");
  Config c;
  for (auto [key, field] :
       {std::pair{"api_key", &c.APIKey}, std::pair{"asr_resource_id", &c.ASRResourceID},
        std::pair{"tts_resource_id", &c.TTSResourceID}, std::pair{"tts_voice_type", &c.TTSVoiceType}}) {
    if (auto st = readField(parsed, key, *field); !st) return base::fail(st.error());
  }
  return c;
}

Config Config::fromEnv() {
  return Config{
      .APIKey = base::getenv("VOLC_API_KEY"),
      .ASRResourceID = base::getenv("VOLC_ASR_RESOURCE_ID"),
      .TTSResourceID = base::getenv("VOLC_TTS_RESOURCE_ID"),
      .TTSVoiceType = base::getenv("VOLC_TTS_VOICE"),
  };
}

}  // namespace voice
