// Down-sampling and the WAV file, on bytes and on a real file system; and
// runTTS and runASR in-process against the local speech service: their
// result rules, their errors and their overall bounds.
#include "cmd/quellet/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// n bytes where byte i holds i (mod 256), so each sample is recognisable.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Downsample, KeepsTwoOfEveryThreeSamples) {
  struct Case {
    std::size_t inBytes;
    Bytes want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {5, {0, 1, 2, 3}},        // samples 0 and 1; the odd byte is dropped
      {7, {0, 1, 2, 3}},        // sample 2 is the dropped one
      {8, {0, 1, 2, 3, 6, 7}},  // samples 0, 1 and 3
      {12, {0, 1, 2, 3, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inBytes);
    EXPECT_EQ(downsample24kTo16k(ramp(c.inBytes)), c.want);
  }
}

TEST(Downsample, OneSecondOfAudio) {
  // 24,000 samples whose value is their index.
  Bytes in(48000);
  for (std::size_t i = 0; i < 24000; ++i) {
    in[2 * i] = static_cast<std::uint8_t>(i);
    in[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  Bytes out = downsample24kTo16k(in);
  ASSERT_EQ(out.size(), 32000u);
  for (std::size_t k = 0; k < 16000; ++k) {
    std::size_t src = (k / 2) * 3 + k % 2;  // k-th kept input sample
    unsigned got = out[2 * k] | (out[2 * k + 1] << 8);
    ASSERT_EQ(got, src & 0xFFFF) << "output sample " << k;
  }
}

TEST(WAV, HeaderFor10BytesAt24000) {
  const Bytes want = {
      'R',  'I',  'F', 'F', 46,  0,   0,   0,                 // RIFF size 36 + 10
      'W',  'A',  'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,  // format block
      1,    0,    1,   0,                                     // PCM, mono
      0xC0, 0x5D, 0,   0,                                     // 24000
      0x80, 0xBB, 0,   0,                                     // 48000 bytes/s
      2,    0,    16,  0,                                     // frame, bits
      'd',  'a',  't', 'a', 10,  0,   0,   0,
  };
  EXPECT_EQ(wavHeader(10, 24000), want);
}

class WAVFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellet-wav-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static Bytes readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(WAVFile, TruncatesAndWritesHeaderThenPCMWithMode0666UnderUmask) {
  auto path = dir_ / "out.wav";
  { std::ofstream(path) << std::string(500, 'x'); }  // a longer old file
  ::mode_t old = ::umask(022);
  Bytes pcm = ramp(10);
  auto st = writeWAV(path.string(), pcm, 24000);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();

  Bytes want = wavHeader(10, 24000);
  want.insert(want.end(), pcm.begin(), pcm.end());
  EXPECT_EQ(readAll(path), want);

  auto fresh = dir_ / "fresh.wav";
  old = ::umask(022);
  ASSERT_TRUE(writeWAV(fresh.string(), {}, 16000));
  ::umask(old);
  struct stat sb {};
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(readAll(fresh), wavHeader(0, 16000));
}

TEST_F(WAVFile, DirectoryInTheWayIsAnError) {
  auto path = dir_ / "out_tts.wav";
  std::filesystem::create_directory(path);
  auto st = writeWAV(path.string(), ramp(4), 24000);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(path.string()));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("directory"));
}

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
