/*
 * Checks the configuration record: its enable rules, the exact bytes of its JSON form, sealing and
 * opening of the key, and reading from the environment. The fixture silences the log for the tests
 * that may reach the cipher, while the environment test stands apart and restores the process
 * variables it changes. Most checks compare whole records with ==, which includes SpeechHost, so a
 * field that changes by accident fails them too.
 */
#include "internal/voice/config.h"

#include <stdlib.h>

#include <ostream>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/log.h"
#include "secrets/secrets.h"
#include "secrets/secrets_testutil.h"

namespace voice {

// Failure messages show the fields, but of the API key only its length.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{APIKey: <" << c.APIKey.size() << " bytes>, ASRResourceID: " << ::testing::PrintToString(c.ASRResourceID)
      << ", TTSResourceID: " << ::testing::PrintToString(c.TTSResourceID)
      << ", TTSVoiceType: " << ::testing::PrintToString(c.TTSVoiceType)
      << ", SpeechHost: " << ::testing::PrintToString(c.SpeechHost) << "}";
}

namespace {

// Swallows the cipher's fallback warning so test output stays clean.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setLogSinkForTesting([](std::string_view) {});
  }
  void TearDown() override { base::setLogSinkForTesting({}); }
};

// SpeechHost is left at its default. The round-trip tests depend on that, since a record read back
// from JSON also gets the default host.
const Config kFull{"sk-test-key", "asr-res-test", "tts-res-test", "zh_female_test"};

TEST_F(ConfigTest, EnableRules) {
  struct Case {
    const char* name;
    Config c;
    bool asr, tts, all;
  };
  // Each partial row leaves out one input, showing which side it switches off: without a voice,
  // recognition stays enabled but synthesis and the combined rule do not.
  const Case cases[] = {
      {"full", kFull, true, true, true},
      {"empty", Config{}, false, false, false},
      {"no key", {"", "a", "t", "v"}, false, false, false},
      {"no voice", {"k", "a", "t", ""}, true, false, false},
      {"no tts resource", {"k", "a", "", "v"}, true, false, false},
      {"no asr resource", {"k", "", "t", "v"}, false, true, false},
      {"key only", {"k", "", "", ""}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.ASREnabled(), c.asr);
    EXPECT_EQ(c.c.TTSEnabled(), c.tts);
    EXPECT_EQ(c.c.Enabled(), c.all);
  }
}

TEST_F(ConfigTest, JSONIsCompactOrderedAndFullyEscaped) {
  struct Case {
    const char* name;
    Config c;
    std::string json;
  };
  const Case cases[] = {
      {"empty fields", Config{}, R"({"api_key":"","asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
      {"plain", kFull,
       R"({"api_key":"sk-test-key","asr_resource_id":"asr-res-test","tts_resource_id":"tts-res-test","tts_voice_type":"zh_female_test"})"},
      {"html",
       {"a<b>&c", "", "", ""},
       R"({"api_key":"a\u003cb\u003e\u0026c","asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
      {"quotes and controls",
       {"\"\\\n\r\t\x01\x1f\x7f/", "", "", ""},
       R"({"api_key":"\"\\\n\r\t\u0001\u001f)"
       "\x7f"
       R"(/","asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
      {"utf-8 and separators",
       {"", "语音\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd😀", "", ""},
       R"({"api_key":"","asr_resource_id":"语音\u2028\u2029)"
       "\xef\xbf\xbd😀"
       R"(","tts_resource_id":"","tts_voice_type":""})"},
      {"invalid utf-8",
       {"", "",
        "a\xff"
        "b\xe4\xb8"
        "c\xc0\xaf"
        "d\xed\xa0\x80"
        "e\xf4\x90\x80\x80",
        ""},
       R"({"api_key":"","asr_resource_id":"","tts_resource_id":"a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffde\ufffd\ufffd\ufffd\ufffd","tts_voice_type":""})"},
      {"nul",
       {"", "", "", std::string("a\0b", 3)},
       R"({"api_key":"","asr_resource_id":"","tts_resource_id":"","tts_voice_type":"a\u0000b"})"},
      {"backspace and form feed",
       {"\b\f", "", "", ""},
       R"({"api_key":"\u0008\u000c","asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
      {"invalid utf-8, cut sequences",
       {"x\xe2\x80"
        "A\xc3(\xf0\x9f\x98\x80\x80\xf0\x9f\x98",
        "", "", ""},
       R"({"api_key":"x\ufffd\ufffdA\ufffd(😀\ufffd\ufffd\ufffd\ufffd","asr_resource_id":"","tts_resource_id":"","tts_voice_type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.c.toJSON();
    EXPECT_EQ(json, c.json);
    // Valid UTF-8 comes back as it went in.
    if (std::string_view(c.name).find("invalid utf-8") == std::string_view::npos) {
      // Rows with invalid UTF-8 are left out by their name, because replaced bytes cannot be
      // recovered; a new row of that kind needs the same words in its name.
      auto back = Config::fromJSON(json);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c.c);
    }
  }
}

TEST_F(ConfigTest, FromJSON) {
  // One text covers several tolerances: keys out of order, an unknown key whose value is not even
  // a string, a null, and a key that is absent.
  auto loose = Config::fromJSON(R"( {"tts_voice_type":"v","extra":1,"api_key":"k","asr_resource_id":null} )");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(*loose, (Config{"k", "", "", "v"}));

  // The last entry is a valid object followed by other text, so the parser must consume the whole
  // input and not stop at the closing brace.
  const char* bad[] = {
      "", "[]", "\"x\"", "{", R"({"api_key":1})", R"({"tts_voice_type":["v"]})", R"({"api_key":"k"} x)"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Config::fromJSON(text));
  }
}

TEST_F(ConfigTest, StoreRoundTripSealsOnlyTheKey) {
  auto stored = kFull.EncryptedForStore();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(secrets::IsEncrypted(stored->APIKey));
  EXPECT_EQ(stored->ASRResourceID, kFull.ASRResourceID);
  EXPECT_EQ(stored->TTSResourceID, kFull.TTSResourceID);
  EXPECT_EQ(stored->TTSVoiceType, kFull.TTSVoiceType);
  EXPECT_EQ(kFull.APIKey, "sk-test-key") << "the receiver changed";

  // Through its JSON form, as the gateway reads it back.
  auto read = Config::fromJSON(stored->toJSON());
  ASSERT_TRUE(read);
  // Equality with kFull holds only because every step in between keeps the three plain fields and
  // the host is the default on both sides.
  EXPECT_EQ(read->DecryptFromStore(), kFull);
  EXPECT_TRUE(secrets::IsEncrypted(read->APIKey)) << "the receiver changed";
}

TEST_F(ConfigTest, EmptyKeyIsStoredUnchanged) {
  const Config noKey{"", "a", "t", "v"};
  auto stored = noKey.EncryptedForStore();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, noKey);
  // An empty key has to survive opening as well as sealing, so a record without a key can go
  // through both.
  EXPECT_EQ(noKey.DecryptFromStore(), noKey);
}

TEST_F(ConfigTest, SealingTwiceOpensToTheOnceSealedText) {
  auto once = kFull.EncryptedForStore();
  ASSERT_TRUE(once);
  auto twice = once->EncryptedForStore();
  ASSERT_TRUE(twice);
  EXPECT_NE(twice->APIKey, once->APIKey);
  const Config opened = twice->DecryptFromStore();
  // Each DecryptFromStore removes one layer: the first gives back the once-sealed text, the second
  // the plain key.
  EXPECT_EQ(opened.APIKey, once->APIKey);
  EXPECT_EQ(opened.DecryptFromStore(), kFull);
}

TEST_F(ConfigTest, KeysThatDoNotOpenAreKept) {
  // Well-formed sealed text that the current passphrase cannot open, unlike the malformed bodies
  // in the table below.
  auto foreign = secrets::testutil::EncryptWithPassphrase("some other deployment's passphrase", "sk-test-foreign");
  ASSERT_TRUE(foreign);
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"other passphrase", *foreign},
      {"plain key", "sk-test-plain"},
      {"short body", "enc:1:AAAA"},
      {"bad base64", "enc:1:AA+A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config stored{c.key, "a", "t", "v"};
    // The whole record is compared, so a failed opening must neither clear the key nor disturb the
    // other fields.
    EXPECT_EQ(stored.DecryptFromStore(), stored);
  }
}

TEST(ConfigEnv, FromEnvReadsTheVariablesUntrimmedWithTheHostDefaulted) {
  // Each test case runs in its own process under CTest; restore anyway so a
  // whole-binary run stays independent.
  const char* names[] = {"VOLC_API_KEY", "VOLC_ASR_RESOURCE_ID", "VOLC_TTS_RESOURCE_ID", "VOLC_TTS_VOICE",
                         "VOLC_SPEECH_HOST"};
  // Must equal the number of entries in `names`, since it sizes both arrays and bounds both loops.
  constexpr int kNames = 5;
  std::string saved[kNames];
  // Tells an unset variable from an empty one, which `saved` alone cannot, so that the restore can
  // unset it again.
  bool had[kNames];
  for (int i = 0; i < kNames; ++i) {
    const char* v = ::getenv(names[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  ::setenv("VOLC_API_KEY", " sk-test-env ", 1);
  ::setenv("VOLC_ASR_RESOURCE_ID", "asr", 1);
  ::setenv("VOLC_TTS_RESOURCE_ID", "", 1);
  ::unsetenv("VOLC_TTS_VOICE");
  ::unsetenv("VOLC_SPEECH_HOST");
  const Config c = Config::fromEnv().value();
  // The spaces around the key are kept, and the empty and the unset variable both read as "". The
  // expected record carries the default host, so that is compared here too.
  EXPECT_EQ(c, (Config{" sk-test-env ", "asr", "", ""}));
  EXPECT_EQ(c.SpeechHost, "openspeech.bytedance.com");
  // A second read gives the same record: reading does not use up or alter the variables.
  EXPECT_EQ(Config::fromEnv().value(), c);
  ::setenv("VOLC_SPEECH_HOST", "", 1);
  EXPECT_EQ(Config::fromEnv().value().SpeechHost, "openspeech.bytedance.com");
  ::setenv("VOLC_SPEECH_HOST", "127.0.0.1:8443", 1);
  const Config elsewhere = Config::fromEnv().value();
  EXPECT_EQ(elsewhere.SpeechHost, "127.0.0.1:8443");
  // The host is never part of the stored record.
  EXPECT_EQ(elsewhere.toJSON(), c.toJSON());
  // The checks above are EXPECTs, so a failed comparison still reaches this restore.
  for (int i = 0; i < kNames; ++i) {
    if (had[i]) {
      ::setenv(names[i], saved[i].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace voice
