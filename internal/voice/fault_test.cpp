// Both speech sessions under a broken connection at every step: for each
// n = 0, 1, 2, ... the n-th read (then the n-th write) of the session's
// connection fails, and a whole session runs against the local speech
// service. Every run must return from every call, end its queue, report only
// the errors a broken connection can cause, keep what it delivered in order,
// and leave no thread behind. The walk ends at the first n that the session
// no longer reaches, which must then be a normal, complete session.
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/voice/asr.h"
#include "internal/voice/fault_testutil.h"
#include "internal/voice/tts.h"
#include "internal/voice/ws_transport.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AnyOfArray;
using ::testing::StartsWith;
using testutil::kBound;
using testutil::kReadErrors;
using testutil::kReset;
using testutil::kWriteErrors;
namespace asr = speechtest::asr;

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechtest::trustTestCA(); }

  // One synthesis session with `fault` injected; whether the fault was hit.
  bool synthesis(WsFault fault);
  // One recognition session with `fault` injected; whether the fault was hit.
  bool recognition(WsFault fault);

  testutil::FaultRig rig_;
  testutil::Watchdog& watch_ = rig_.watch;
};

constexpr const char* kSentence = "你好";
constexpr int kTTSChunks = 3;
// A partial and a final result once all audio is in, then the closing frame.
const speechtest::ASRScript kASRScript = {asr::request(), asr::audioEnd(), asr::partial("北京"),
                                          asr::final("北京今天天气"), asr::close()};

bool FaultTest::synthesis(WsFault fault) {
  const std::vector<Bytes> want = speechtest::synthesise(kSentence, kTTSChunks);
  rig_.serve([](speechtest::SpeechServer& s) { speechtest::addTTSService(s, {.chunks = kTTSChunks}); }, fault);

  watch_.step("StartTTS");
  auto started = StartTTS(base::Context::background().withTimeout(kBound), rig_.config(), rig_.options());
  bool complete = false;
  if (!started) {
    EXPECT_THAT(started.error().message(), AnyOfArray(std::vector<std::string>{
                                               "发送 StartConnection 失败: websocket write: " + kReset,
                                               "读 TTS 握手响应失败: websocket read: " + kReset,
                                               "发送 StartSession 失败: websocket write: " + kReset,
                                           }));
  } else {
    std::unique_ptr<TTSSession> s = std::move(*started);
    watch_.step("Speak");
    base::Status spoke = s->Speak(kSentence);
    base::Status finished;
    if (spoke) {
      watch_.step("Finish");
      finished = s->Finish();
    }
    if (!spoke) {
      EXPECT_THAT(spoke.error().message(), AnyOfArray(kWriteErrors));
    }
    if (!finished) {
      EXPECT_THAT(finished.error().message(), AnyOfArray(kWriteErrors));
    }

    // No Close before the drain: a broken connection alone must end the queue.
    watch_.step("draining Audio()");
    std::vector<Bytes> got;
    for (;;) {
      bool timedOut = false;
      auto chunk = s->Audio().popUntil(Clock::now() + kBound, timedOut);
      if (timedOut) {
        ADD_FAILURE() << "the audio queue did not end";
        break;
      }
      if (!chunk) break;
      got.push_back(std::move(*chunk));
    }
    EXPECT_TRUE(s->Audio().closed());
    // A broken connection ends the stream silently; the service sent no error.
    EXPECT_FALSE(s->Err()) << s->Err()->message();
    // What arrived is the start of the audio, in order.
    EXPECT_LE(got.size(), want.size());
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "chunk " << i;
    complete = spoke && finished && got == want;

    watch_.step("Close");
    s->Close();
    s->Close();
    watch_.step("destroying the session");
    s.reset();
  }
  watch_.idle();
  const bool hit = rig_.stop();
  if (!hit) {
    EXPECT_TRUE(complete) << "a session without the fault must complete";
  }
  return hit;
}

bool FaultTest::recognition(WsFault fault) {
  rig_.serve([](speechtest::SpeechServer& s) { speechtest::addASRService(s, kASRScript); }, fault);

  watch_.step("StartASR");
  auto started = StartASR(base::Context::background().withTimeout(kBound), rig_.config(), "tester", rig_.options());
  bool complete = false;
  if (!started) {
    EXPECT_EQ(started.error().message(), "发送 ASR 配置失败: websocket write: " + kReset);
  } else {
    std::unique_ptr<ASRSession> s = std::move(*started);
    // Like the feeder: every packet is sent, whatever the earlier ones gave.
    bool allSent = true;
    for (int i = 0; i < 3; ++i) {
      watch_.step(fmt::format("PushAudio {}", i));
      base::Status st = s->PushAudio(Bytes(3200, static_cast<std::uint8_t>(i)));
      if (!st) {
        EXPECT_THAT(st.error().message(), AnyOfArray(kWriteErrors));
      }
      allSent = allSent && st.has_value();
    }
    watch_.step("Finish");
    base::Status st = s->Finish();
    if (!st) {
      EXPECT_THAT(st.error().message(), AnyOfArray(kWriteErrors));
    }
    allSent = allSent && st.has_value();

    watch_.step("draining Results()");
    std::vector<ASRResult> got;
    for (;;) {
      bool timedOut = false;
      auto r = s->Results().popUntil(Clock::now() + kBound, timedOut);
      if (timedOut) {
        ADD_FAILURE() << "the result queue did not end";
        break;
      }
      if (!r) break;
      got.push_back(std::move(*r));
    }
    EXPECT_TRUE(s->Results().closed());
    // Results in order, then exactly one terminal error, last.
    if (got.empty() || !got.back().Err) {
      ADD_FAILURE() << "the results do not end with an error";
      got.push_back(ASRResult{.Err = base::Error("(missing)")});
    }
    const ASRResult& last = got.back();
    EXPECT_EQ(last.Text, "");
    const struct {
      const char* text;
      bool final;
    } want[] = {{"北京", false}, {"北京今天天气", true}};
    EXPECT_LE(got.size() - 1, std::size(want));
    for (std::size_t i = 0; i + 1 < got.size() && i < std::size(want); ++i) {
      EXPECT_FALSE(got[i].Err) << "result " << i << ": " << got[i].Err->message();
      EXPECT_EQ(got[i].Text, want[i].text) << "result " << i;
      EXPECT_EQ(got[i].Final, want[i].final) << "result " << i;
    }
    const bool closedByService = last.Err->message().starts_with("websocket read: closed by peer");
    if (!closedByService) {
      EXPECT_THAT(last.Err->message(), AnyOfArray(kReadErrors));
    }
    complete = allSent && closedByService && got.size() == std::size(want) + 1;

    watch_.step("Close");
    s->Close();
    s->Close();
    watch_.step("destroying the session");
    s.reset();
  }
  watch_.idle();
  const bool hit = rig_.stop();
  if (!hit) {
    EXPECT_TRUE(complete) << "a session without the fault must complete";
  }
  return hit;
}

TEST_F(FaultTest, SynthesisSessionAtEveryFailingReadAndWrite) {
  testutil::walk("synthesis", [this](WsFault f) { return synthesis(f); });
}

TEST_F(FaultTest, RecognitionSessionAtEveryFailingReadAndWrite) {
  testutil::walk("recognition", [this](WsFault f) { return recognition(f); });
}

}  // namespace
}  // namespace voice
