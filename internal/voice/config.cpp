/*
 * Turns the configuration record into its stored and JSON forms and back, and fills it from the
 * environment. Every operation builds a new Config, by copying the receiver or starting from the
 * defaults, and returns it, so an error never leaves a caller with a half-filled record. Sealing
 * and JSON are separate steps: toJSON writes the key as it stands, so EncryptedForStore has to run
 * first when the text goes into storage.
 */
#include "internal/voice/config.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/quote.h"
#include "secrets/secrets.h"

namespace voice {
namespace {

// A field's value as the JSON form writes it.
void appendJSONString(std::string& out, std::string_view s) {
  base::appendJSONString(out, s, base::JSONEscape::HTMLSafe);
}

base::Status readField(const nlohmann::json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  // A missing key and a null both leave `field` untouched, which for a new Config means empty.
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
  // A failed opening is dropped here on purpose of the contract: `out` already holds the stored
  // text, so it is returned as is.
  if (auto opened = secrets::Decrypt(APIKey)) out.APIKey = std::move(*opened);
  return out;
}

std::string Config::toJSON() const {
  std::string out;
  // The names, quotes and punctuation take 76 bytes, so 80 covers them; escaping can still make
  // the string grow past this.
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
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else.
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

base::Result<Config> Config::fromEnv(std::string_view credential) {
  auto key = base::secretEnv("VOLC_API_KEY", credential);
  if (!key) return base::fail(key.error());
  Config c{
      .APIKey = std::move(*key),
      .ASRResourceID = base::getenv("VOLC_ASR_RESOURCE_ID"),
      .TTSResourceID = base::getenv("VOLC_TTS_RESOURCE_ID"),
      .TTSVoiceType = base::getenv("VOLC_TTS_VOICE"),
  };
  // An empty variable must not overwrite the default host that the member initializer has set.
  if (std::string host = base::getenv("VOLC_SPEECH_HOST"); !host.empty()) c.SpeechHost = std::move(host);
  return c;
}

}  // namespace voice
