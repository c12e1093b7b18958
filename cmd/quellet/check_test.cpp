// The two stages of the round trip, in-process against the local speech
// service: their result rules, their errors and their overall bounds.
// Down-sampling is tested in audio_test.cpp, the WAV file in
// file_output_test.cpp.
#include "cmd/quellet/check.h"

#include <chrono>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/voice/config.h"
#include "internal/voice/ws_transport.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace quellet {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace asr = speechtest::asr;

// runASR's result rules, in-process against the recognition service.
TEST(RunASR, KeepsTheLastTextAndStopsAtTheFinalResult) {
  speechtest::trustTestCA();
  struct Case {
    const char* name;
    speechtest::ASRScript script;
    bool ok;
    std::string want;  // transcript, or the error text
  };
  const Case cases[] = {
      {"final ends it",
       {asr::request(), asr::partial("北"), asr::partial("北京"), asr::final("北京天气"), asr::silent()},
       true,
       "北京天气"},
      {"texts replace, not append; empty final keeps the last",
       {asr::request(), asr::partial("甲"), asr::partial("乙"), asr::final(""), asr::silent()},
       true,
       "乙"},
      {"final without any text is empty", {asr::request(), asr::final(""), asr::silent()}, true, ""},
      {"error after text is success", {asr::request(), asr::partial("半句"), asr::error("boom")}, true, "半句"},
      {"close after text is success", {asr::request(), asr::partial("半句"), asr::close()}, true, "半句"},
      {"error before text fails", {asr::request(), asr::error(" boom \n")}, false, "火山 ASR 错误: boom"},
  };
  const Bytes pcm(3 * 3200 + 100, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speechtest::SpeechServer server;
    speechtest::addASRService(server, c.script);
    ASSERT_TRUE(server.start());
    auto got = runASR({.APIKey = "k", .ASRResourceID = "r", .SpeechHost = server.hostPort()}, pcm);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

// runTTS names the step whose send failed: a reset connection at the
// TaskRequest or at the FinishSession.
TEST(RunTTS, FailedSpeakOrFinishIsWrappedWithItsStep) {
  speechtest::trustTestCA();
  const std::string reset = std::strerror(ECONNRESET);
  struct Case {
    std::uint64_t write;  // counted from 0: StartConnection, StartSession, TaskRequest, FinishSession
    std::string want;
  };
  const Case cases[] = {
      {2, "Speak: websocket write: " + reset},
      {3, "Finish: websocket write: " + reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    speechtest::SpeechServer server;
    speechtest::addTTSService(server);
    ASSERT_TRUE(server.start());
    const auto faults = std::make_shared<voice::WsFaultInjector>(voice::WsFault{voice::WsFault::Op::Write, c.write});
    auto got = runTTS({.APIKey = "k", .TTSResourceID = "r", .TTSVoiceType = "v", .SpeechHost = server.hostPort()},
                      "北京", nullptr, {.transport = {.faults = faults}});
    EXPECT_EQ(faults->hits(), 1u);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(RunASR, ConnectionFailureIsReturned) {
  // Nothing listens on the port of a stopped server.
  speechtest::trustTestCA();
  std::string host;
  {
    speechtest::SpeechServer server;
    ASSERT_TRUE(server.start());
    host = server.hostPort();
  }
  auto got = runASR({.APIKey = "k", .ASRResourceID = "r", .SpeechHost = host}, Bytes(10, 0));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("连接火山 ASR 失败: "));
}

// Each stage ends at its overall bound, whatever the service still sends
// (shortened here: 0.3 s for synthesis, a 0.3 s margin for recognition).
TEST(StageBounds, EndTheStageWithTheBoundInTheError) {
  speechtest::trustTestCA();
  using H = speechtest::TTSScript::Hostile;
  const voice::Config cfg{.APIKey = "k", .ASRResourceID = "r", .TTSResourceID = "r", .TTSVoiceType = "v"};
  {
    SCOPED_TRACE("synthesis trickles audio");
    speechtest::SpeechServer server;
    speechtest::addTTSService(server, {.chunks = 4, .hostile = H::TrickleAudio});
    ASSERT_TRUE(server.start());
    voice::Config c = cfg;
    c.SpeechHost = server.hostPort();
    auto got = runTTS(c, "北京今天的天气怎么样，需要带伞吗。", nullptr, {.ttsFixed = 300ms, .ttsPerChar = 0ms});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "合成超过总时限 0.3 s（0.3 s + 每字 0 s × 17 字），已中止");
  }
  {
    SCOPED_TRACE("recognition stays silent");
    speechtest::SpeechServer server;
    speechtest::addASRService(server, {speechtest::asr::request(), speechtest::asr::silent()});
    ASSERT_TRUE(server.start());
    voice::Config c = cfg;
    c.SpeechHost = server.hostPort();
    auto got = runASR(c, Bytes(5000, 0), nullptr, {.asrMargin = 300ms});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "识别超过总时限 0.46 s（2 块 × 80 ms + 0.3 s），已中止");
  }
}

}  // namespace
}  // namespace quellet
