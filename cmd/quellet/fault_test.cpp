// quellet's recognition half (session, paced feeder thread, result rules)
// under a broken connection at every step, as the sessions' own walk does
// (internal/voice/fault_testutil.h): the feeder thread must end with every
// run, also when its sends fail or the results end before all audio went
// out.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quellet/check.h"
#include "internal/voice/fault_testutil.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"

namespace quellet {
namespace {

using ::testing::AnyOfArray;
using voice::WsFault;
using voice::testutil::kReadErrors;
using voice::testutil::kReset;
namespace asr = speechtest::asr;

// A partial and a final result once all audio is in, then the closing frame.
const speechtest::ASRScript kASRScript = {asr::request(), asr::audioEnd(), asr::partial("北京"),
                                          asr::final("北京今天天气"), asr::close()};

class QuelletFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechtest::trustTestCA(); }

  // One runASR with `fault` injected; whether the fault was hit.
  bool recognition(WsFault fault) {
    rig_.serve([](speechtest::SpeechServer& s) { speechtest::addASRService(s, kASRScript); }, fault);
    const std::vector<std::uint8_t> pcm(3 * kChunkBytes, 7);
    rig_.watch.step("runASR");
    auto got = runASR(rig_.config(), pcm, nullptr, {.transport = rig_.options()});
    rig_.watch.idle();
    // An error after a text counts as success, so a fault after the partial
    // result gives that text.
    if (got) {
      EXPECT_THAT(*got, AnyOfArray(std::vector<std::string>{"北京", "北京今天天气"}));
    } else {
      std::vector<std::string> allowed = kReadErrors;
      allowed.push_back("发送 ASR 配置失败: websocket write: " + kReset);
      EXPECT_THAT(got.error().message(), AnyOfArray(allowed));
    }
    const bool hit = rig_.stop();
    if (!hit) {
      EXPECT_EQ(got.value_or(""), "北京今天天气") << "a run without the fault must complete";
    }
    return hit;
  }

  voice::testutil::FaultRig rig_;
};

TEST_F(QuelletFault, RecognitionAtEveryFailingReadAndWrite) {
  voice::testutil::walk("quellet recognition", [this](WsFault f) { return recognition(f); });
}

}  // namespace
}  // namespace quellet
