// The speech-service configuration record shared by both tools.
//
// mirasol fills it from the environment, seals the API key with
// EncryptedForStore and stores toJSON() in the gateway's settings; whoever
// reads the stored record back parses it with fromJSON and opens the key with
// DecryptFromStore. quellet fills it from the environment and the speech
// sessions apply its enable rules and dial its SpeechHost.
//
// JSON form: one compact object with exactly the keys api_key,
// asr_resource_id, tts_resource_id, tts_voice_type in that order, every value
// a string ("" for an empty field), escaped in full: <, >, & as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD. SpeechHost is not part of it: the stored
// record holds the four credential fields only, and a record read back gets the default host.
//
// Config is a plain value: it is passed by copy and no operation changes the
// record it is called on. Distinct objects: safe. Shared const objects: safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace voice {

// The speech service's host when VOLC_SPEECH_HOST is unset or empty.
inline constexpr std::string_view kDefaultSpeechHost = "openspeech.bytedance.com";

// The operations that the gateway's shared API fixes keep its UpperCamel
// names (ASREnabled, TTSEnabled, Enabled, EncryptedForStore,
// DecryptFromStore), as do the fields; the rest are lowerCamel.
struct Config {
  std::string APIKey;         // plain in memory, sealed in storage
  std::string ASRResourceID;  // resource of the recognition service
  std::string TTSResourceID;  // resource of the synthesis service
  std::string TTSVoiceType;   // speaker used for synthesis
  // Where both sessions connect: a host or host:port. Never stored.
  std::string SpeechHost{kDefaultSpeechHost};

  // APIKey and ASRResourceID are both non-empty.
  bool ASREnabled() const;
  // APIKey, TTSResourceID and TTSVoiceType are all non-empty.
  bool TTSEnabled() const;
  // ASREnabled() and TTSEnabled().
  bool Enabled() const;

  // A copy whose APIKey is sealed (secrets::Encrypt); an empty key is copied
  // unchanged without touching the cipher. A key that is already sealed is
  // sealed again. On a sealing failure the error is returned.
  base::Result<Config> EncryptedForStore() const;

  // A copy whose APIKey is opened (secrets::Decrypt). A plain key passes
  // through; when opening fails the stored text is kept and nothing is
  // reported.
  Config DecryptFromStore() const;

  // The compact JSON form described above.
  std::string toJSON() const;

  // Reads the JSON form. Keys may come in any order; missing keys and null
  // values leave the field empty, unknown keys are ignored; a value that is
  // not a string, or text that is not a JSON object, is an error.
  static base::Result<Config> fromJSON(std::string_view json);

  // VOLC_API_KEY, VOLC_ASR_RESOURCE_ID, VOLC_TTS_RESOURCE_ID, VOLC_TTS_VOICE
  // and VOLC_SPEECH_HOST, kDefaultSpeechHost when that is empty (unset and
  // empty are the same; values are not trimmed). The key may come from the
  // file that VOLC_API_KEY_FILE names instead, or, when `credential` is not
  // empty, from that systemd credential (base::secretEnv); an error of
  // those sources is returned.
  static base::Result<Config> fromEnv(std::string_view credential = {});

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace voice
