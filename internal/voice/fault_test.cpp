// Both speech sessions under a broken connection at every step: for each
// n = 0, 1, 2, ... the n-th read (then the n-th write) of the session's
// connection fails, and a whole session runs against the local speech
// service. Every run must return from every call, end its queue, report only
// the errors a broken connection can cause, keep what it delivered in order,
// and leave no thread behind. The walk ends at the first n that the session
// no longer reaches, which must then be a normal, complete session.
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cmd/quellet/check.h"
#include "internal/voice/asr.h"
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
namespace asr = speechtest::asr;

// No single call may take longer than this (a generous bound: a hang, not a
// slow machine, is what it catches).
constexpr auto kBound = 20s;
// Far more reads and writes than either session makes.
constexpr std::uint64_t kMaxSteps = 64;

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A joined thread can stay listed for a moment after pthread_join returns.
bool waitThreadCount(std::size_t want) {
  const auto until = Clock::now() + kBound;
  while (threadCount() != want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string faultName(WsFault f) { return fmt::format("{} {}", f.op == WsFault::Op::Read ? "read" : "write", f.n); }

// Aborts the process when one step runs well past kBound: a call that never
// returns cannot be recovered from inside the test, and the step's name is
// what the failure must show.
class Watchdog {
 public:
  Watchdog() : thread_([this](const std::stop_token& stop) { watch(stop); }) {}

  void step(std::string name) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    step_ = std::move(name);
    since_ = Clock::now();
    armed_ = true;
  }
  void idle() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    armed_ = false;
  }

 private:
  void watch(const std::stop_token& stop) EXCLUDES(mu_) {
    // The stop request (from the destructor) takes mu_, so it cannot fall
    // between the check and the wait below.
    const std::stop_callback wake(stop, [this] {
      base::MutexLock lock(mu_);
      cv_.notifyAll();
    });
    base::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (armed_ && Clock::now() - since_ > kBound + 10s) {
        std::fprintf(stderr, "hang: %s did not return within %lld s\n", step_.c_str(),
                     static_cast<long long>(std::chrono::seconds(kBound + 10s).count()));
        std::fflush(stderr);
        std::abort();
      }
      (void)cv_.waitUntil(mu_, Clock::now() + 50ms);
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::string step_ GUARDED_BY(mu_);
  Clock::time_point since_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: uses the members above
};

// What a connection broken by the fault (or closed because of it) makes the
// transport report, whichever call meets it first.
const std::string kReset = std::strerror(ECONNRESET);
const std::vector<std::string> kWriteErrors = {
    "websocket write: " + kReset,            // the injected fault itself
    "websocket write: Operation canceled",   // closed while the write was under way
    "websocket write: Bad file descriptor",  // started after the close
};
const std::vector<std::string> kReadErrors = {
    "websocket read: " + kReset,
    "websocket read: Operation canceled",
    "websocket read: Bad file descriptor",
};

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechtest::trustTestCA(); }
  void TearDown() override { disarmWsFaultForTesting(); }

  // Starts a fresh service with `add` and arms the fault. The server's
  // threads all end in stopServer(), so a thread count taken before this
  // call must be met again after it.
  template <class Add>
  void serve(Add add, WsFault fault) {
    server_ = std::make_unique<speechtest::SpeechServer>();
    add(*server_);
    ASSERT_TRUE(server_->start());
    cfg_ = kConfig;
    cfg_.SpeechHost = server_->hostPort();
    armWsFaultForTesting(fault);
  }
  // Disarms the fault and stops the service; whether the fault was hit.
  bool stopServer() {
    const bool hit = wsFaultHitsForTesting() > 0;
    disarmWsFaultForTesting();
    watch_.step("stopping the service");
    server_.reset();
    watch_.idle();
    return hit;
  }

  // One synthesis session with `fault` armed; whether the fault was hit.
  bool synthesis(WsFault fault);
  // One recognition session with `fault` armed; whether the fault was hit.
  bool recognition(WsFault fault);
  // quellet's recognition half (session, paced feeder thread, result rules).
  bool quelletRecognition(WsFault fault);

  static const Config kConfig;

  Watchdog watch_;
  std::unique_ptr<speechtest::SpeechServer> server_;
  Config cfg_;  // kConfig pointed at server_
};

const Config FaultTest::kConfig{"sk-test-key-123", "asr-res", "tts-res", "voice-x"};
constexpr const char* kSentence = "你好";
constexpr int kTTSChunks = 3;
// A partial and a final result once all audio is in, then the closing frame.
const speechtest::ASRScript kASRScript = {asr::request(), asr::audioEnd(), asr::partial("北京"),
                                          asr::final("北京今天天气"), asr::close()};

bool FaultTest::synthesis(WsFault fault) {
  const std::vector<Bytes> want = speechtest::synthesise(kSentence, kTTSChunks);
  serve([](speechtest::SpeechServer& s) { speechtest::addTTSService(s, {.chunks = kTTSChunks}); }, fault);

  watch_.step("StartTTS");
  auto started = StartTTS(base::Context::background().withTimeout(kBound), cfg_);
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
  const bool hit = stopServer();
  if (!hit) {
    EXPECT_TRUE(complete) << "a session without the fault must complete";
  }
  return hit;
}

bool FaultTest::recognition(WsFault fault) {
  serve([](speechtest::SpeechServer& s) { speechtest::addASRService(s, kASRScript); }, fault);

  watch_.step("StartASR");
  auto started = StartASR(base::Context::background().withTimeout(kBound), cfg_, "tester");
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
  const bool hit = stopServer();
  if (!hit) {
    EXPECT_TRUE(complete) << "a session without the fault must complete";
  }
  return hit;
}

bool FaultTest::quelletRecognition(WsFault fault) {
  serve([](speechtest::SpeechServer& s) { speechtest::addASRService(s, kASRScript); }, fault);
  const Bytes pcm(3 * quellet::kChunkBytes, 7);
  watch_.step("runASR");
  auto got = quellet::runASR(cfg_, pcm);
  watch_.idle();
  // An error after a text counts as success, so a fault after the partial
  // result gives that text.
  if (got) {
    EXPECT_THAT(*got, AnyOfArray(std::vector<std::string>{"北京", "北京今天天气"}));
  } else {
    std::vector<std::string> allowed = kReadErrors;
    allowed.push_back("发送 ASR 配置失败: websocket write: " + kReset);
    EXPECT_THAT(got.error().message(), AnyOfArray(allowed));
  }
  const bool hit = stopServer();
  if (!hit) {
    EXPECT_EQ(got.value_or(""), "北京今天天气") << "a run without the fault must complete";
  }
  return hit;
}

// Runs `session` with the n-th read failing for n = 0, 1, ... until a run no
// longer reaches the fault, then the same for writes.
template <class Session>
void walk(const char* name, Session session) {
  for (WsFault::Op op : {WsFault::Op::Read, WsFault::Op::Write}) {
    std::uint64_t n = 0;
    for (;; ++n) {
      ASSERT_LT(n, kMaxSteps) << "the fault is still hit";
      const WsFault fault{op, n};
      SCOPED_TRACE(faultName(fault));
      const std::size_t before = threadCount();
      const bool hit = session(fault);
      if (n == 0) {
        EXPECT_TRUE(hit) << "the injected fault is never reached";
      }
      EXPECT_TRUE(waitThreadCount(before)) << threadCount() << " threads, " << before << " before the session";
      if (::testing::Test::HasFatalFailure() || !hit) break;
    }
    std::printf("%s: %llu %s points walked\n", name, static_cast<unsigned long long>(n),
                op == WsFault::Op::Read ? "read" : "write");
  }
}

TEST_F(FaultTest, SynthesisSessionAtEveryFailingReadAndWrite) {
  walk("synthesis", [this](WsFault f) { return synthesis(f); });
}

TEST_F(FaultTest, RecognitionSessionAtEveryFailingReadAndWrite) {
  walk("recognition", [this](WsFault f) { return recognition(f); });
}

// The feeder thread of quellet must end with every run, also when its sends
// fail or the results end before all audio went out.
TEST_F(FaultTest, QuelletRecognitionAtEveryFailingReadAndWrite) {
  walk("quellet recognition", [this](WsFault f) { return quelletRecognition(f); });
}

}  // namespace
}  // namespace voice
