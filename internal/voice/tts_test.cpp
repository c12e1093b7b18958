/*
 * Exercises a streaming speech-synthesis client end to end against an in-process TLS WebSocket
 * service, plus the pure helpers that build its ids and JSON payloads. A test scripts the service,
 * opens a session, sends text with Speak and Finish, and drains the audio queue that the session's
 * reader fills. The queue ending is the signal that the reader has stopped, so Err, endReason and
 * readFailure are checked after it. The service records connections and frames, which lets tests
 * compare what went over the wire with what the client reported. Waits on the network are mostly
 * bounded, so that a hang shows up as a failure.
 */
#include "internal/voice/tts.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/voice/asr.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace voice {
namespace {

using speechtest::CertKind;
using speechtest::SpeechServer;
using speechtest::TTSScript;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The order is API key, ASR resource, TTS resource, voice. Several tests compare these literals
// with headers and payloads, so a changed value must be changed there too.
const Config kConfig{"sk-test-key-123", "asr-res", "tts-res", "voice-x"};

class TTSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechtest::trustTestCA(); }

  // Replaces the server of an earlier call, which is why looping tests first drop their session
  // and stop the old server. The ASSERT leaves just this helper, not the calling test.
  void serve(TTSScript script = {}, CertKind cert = CertKind::Localhost) {
    server_ = std::make_unique<SpeechServer>(cert);
    speechtest::addTTSService(*server_, script);
    ASSERT_TRUE(server_->start());
  }

  // kConfig pointed at the service.
  Config config() const {
    // Needs serve() first: server_ is null before it, and the address to dial comes from the
    // running server.
    Config c = kConfig;
    c.SpeechHost = server_->hostPort();
    return c;
  }

  base::Result<std::unique_ptr<TTSSession>> open() const {
    // The 20 s must stay longer than the ten-second handshake limit, or the silent-service test
    // would see the context end instead.
    return StartTTS(base::Context::background().withTimeout(20s), config());
  }

  // Takes every chunk until the queue ends (bounded, to prove no hang).
  static std::vector<Bytes> drain(TTSSession& s) {
    std::vector<Bytes> out;
    for (;;) {
      bool timedOut = false;
      // An empty result has two meanings, which timedOut tells apart: the wait ran out, or the
      // queue ended. The 20 s apply afresh to each chunk, not to the whole drain.
      auto c = s.Audio().popUntil(Clock::now() + 20s, timedOut);
      if (timedOut) {
        ADD_FAILURE() << "audio queue did not end";
        return out;
      }
      if (!c) return out;
      out.push_back(std::move(*c));
    }
  }

  // As a fixture member it outlives the sessions, which are locals of the test bodies and so are
  // destroyed first.
  std::unique_ptr<SpeechServer> server_;
};

TEST(NewConnectID, ThirtyTwoLowercaseHexAndFresh) {
  const std::string a = newConnectID().value(), b = newConnectID().value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  // The bytes of a given source, in order, two digits each.
  const RandomSource counting = [](std::span<unsigned char> out) {
    // 17 is 0x11, so byte i prints as the same digit twice: 0 gives 00, 1 gives 11, 15 gives 255
    // or ff. The 32 digits expected below also pin the request at 16 bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17);
    return true;
  };
  EXPECT_EQ(newConnectID(counting).value(), "00112233445566778899aabbccddeeff");
}

TEST_F(TTSTest, FailingRandomSourceFailsTheConnectionAttempt) {
  serve();
  const WsOptions failing{.random = [](std::span<unsigned char>) { return false; }};
  // Checks the source alone first. The same options then go through both clients, whose errors
  // differ just in the service named, and the zero accepted connections show that the id is made
  // before dialling.
  EXPECT_FALSE(newConnectID(failing.random));
  auto s = StartTTS(base::Context::background().withTimeout(20s), config(), failing);
  auto a = StartASR(base::Context::background().withTimeout(20s), config(), "u", failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "连接火山 TTS 失败: 生成连接 id 失败: RAND_bytes");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "连接火山 ASR 失败: 生成连接 id 失败: RAND_bytes");
  EXPECT_EQ(server_->accepted(), 0u);

  // The session id comes after the dial: the connection is closed again and
  // the error is the same.
  std::atomic<int> calls{0};
  // The old value of calls decides: the first call sees 0 and succeeds with usable bytes for the
  // connection id, the second sees 1 and fails for the session id. A further call would break the
  // count of 2 below.
  const WsOptions secondFails{.random = [&calls](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), 0x5a);
    return calls++ == 0;
  }};
  auto late = StartTTS(base::Context::background().withTimeout(20s), config(), secondFails);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "连接火山 TTS 失败: 生成连接 id 失败: RAND_bytes");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(server_->accepted(), 1u);
}

TEST(BuildTTSStartSession, SortedKeysNumberRateFixedUID) {
  // An exact string comparison, so key order, spacing and the unquoted 24000 are all part of what
  // is checked.
  EXPECT_EQ(buildTTSStartSession(kConfig),
            R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{"format":"pcm",)"
            R"("sample_rate":24000},"speaker":"voice-x"},"user":{"uid":"velmorax"}})");
}

// The wire payloads escape only what JSON needs: <, > and & and the line
// separators stay raw, \b and \f are short, and invalid UTF-8 becomes a raw
// U+FFFD, one for each broken sequence (its lead byte and the continuation
// bytes that fit it) or stray byte.
TEST(BuildTTSPayloads, EscapeOnlyWhatJSONNeeds) {
  // The json member includes the surrounding quotes, so it can be pasted in as a complete JSON
  // value.
  struct Case {
    const char* name;
    std::string text;
    std::string json;  // between {"text": and }
  };
  // Worked cases for broken UTF-8: e4 b8 is a three-byte sequence cut after two fitting bytes, so
  // it gives one U+FFFD; ed a0 80 gives three, because a0 may not follow ed and each byte is then
  // stray. c0 can never lead, so c0 af gives two. The literals are split before letters such as b
  // and c because a \x escape would otherwise swallow them as further hex digits. The nul case
  // passes its length, since the text would otherwise stop at the zero byte.
  const Case cases[] = {
      {"html", "a<b>&c", R"("a<b>&c")"},
      {"quotes and slash", "\"\\/", R"("\"\\/")"},
      {"controls", "\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"non-ascii", "语音😀\xef\xbf\xbd", "\"语音😀\xef\xbf\xbd\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"invalid utf-8",
       "a\xff"
       "b\xe4\xb8"
       "c\xc0\xaf"
       "d\xed\xa0\x80"
       "e\xf4\x90\x80\x80",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "e\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut sequences",
       "x\xe2\x80"
       "A\xc3(\xe0\x80\x80\xf0\x9f\x98\x80\x80\xf0\x9f\x98",
       "\"x\xef\xbf\xbd"
       "A\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildTTSTaskRequest(c.text), R"({"text":)" + c.json + "}");
    Config cfg = kConfig;
    // Sends the same text through the speaker field, so both builders are held to the same
    // escaping.
    cfg.TTSVoiceType = c.text;
    EXPECT_EQ(buildTTSStartSession(cfg),
              R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{"format":"pcm",)"
              R"("sample_rate":24000},"speaker":)" +
                  c.json + R"(},"user":{"uid":"velmorax"}})");
  }
}

TEST_F(TTSTest, NotConfiguredOpensNoConnection) {
  serve();
  struct Case {
    const char* name;
    Config cfg;
  };
  // Each row empties one required field and fills the rest, so a refusal can be traced to that
  // field.
  const Case cases[] = {
      {"no key", {"", "a", "t", "v"}},
      {"no tts resource", {"k", "a", "", "v"}},
      {"no voice", {"k", "a", "t", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.cfg;
    // Points at a live server on purpose: zero accepted connections then means that nothing was
    // dialled, not that the address was unreachable.
    cfg.SpeechHost = server_->hostPort();
    auto s = StartTTS(base::Context::background(), cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "TTS 未配置");
  }
  EXPECT_EQ(server_->accepted(), 0u);
}

TEST_F(TTSTest, NormalSessionOnTheWire) {
  serve();
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  TTSSession& tts = **s;
  ASSERT_TRUE(tts.Speak("你好，世界"));
  ASSERT_TRUE(tts.Finish());
  EXPECT_EQ(drain(tts), speechtest::synthesise("你好，世界"));
  EXPECT_FALSE(tts.Err());

  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path(), "/api/v3/tts/bidirection");
  EXPECT_EQ(rec->header("Authorization"), "Bearer sk-test-key-123");
  EXPECT_EQ(rec->header("X-Api-Resource-Id"), "tts-res");
  const std::string connectID = rec->header("X-Api-Connect-Id");
  EXPECT_EQ(connectID.size(), 32u);
  EXPECT_EQ(connectID.find_first_not_of("0123456789abcdef"), std::string::npos) << connectID;
  EXPECT_EQ(tts.sessionID().size(), 32u);
  // Two separate ids: the one in the handshake header names the connection, the other travels in
  // the session's frames.
  EXPECT_NE(connectID, tts.sessionID());

  // Waits before taking the snapshot, since the client finishing its sends does not mean the
  // service has recorded them yet.
  ASSERT_TRUE(rec->waitFrames(4, 10s));
  const auto frames = rec->frames();
  struct Want {
    std::int32_t event;
    bool session;
    std::string json;
  };
  // The order is the protocol's: start connection (1), start session (100), one text (200), finish
  // session (102). The first frame carries no session id because the session has not been started.
  const Want want[] = {
      {1, false, "{}"},
      {100, true, buildTTSStartSession(kConfig)},
      {200, true, R"({"text":"你好，世界"})"},
      {102, true, "{}"},
  };
  ASSERT_EQ(frames.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(fmt::format("frame {}", i));
    EXPECT_TRUE(frames[i].binary);
    auto f = speechtest::decodeTTSClientFrame(frames[i].data);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(std::vector<std::uint8_t>(f.header, f.header + 4), (std::vector<std::uint8_t>{0x11, 0x14, 0x11, 0x00}));
    EXPECT_EQ(f.event, want[i].event);
    EXPECT_EQ(f.hasSession, want[i].session);
    if (want[i].session) {
      EXPECT_EQ(f.sessionID, tts.sessionID());
    }
    EXPECT_EQ(f.json, want[i].json);
  }
  // The frame was compared with the builder's own output above; parsing it checks the number type
  // independently of that builder.
  auto params = nlohmann::json::parse(speechtest::decodeTTSClientFrame(frames[1].data).json);
  EXPECT_TRUE(params["req_params"]["audio_params"]["sample_rate"].is_number_integer());
}

TEST_F(TTSTest, HandshakeFailuresCloseTheConnection) {
  using A = TTSScript::Answer;
  struct Case {
    const char* name;
    A conn, session;
    std::string error;  // exact text; empty = success
  };
  const Case cases[] = {
      {"event 0 accepted for both answers", A::EventZero, A::EventZero, ""},
      {"ConnectionFailed", A::ConnectionFailed, A::Normal, "TTS 握手期待事件 50，得 51"},
      {"error frame to StartConnection", A::ErrorFrame, A::Normal, "TTS 握手被拒 code=45000001: quota exceeded"},
      {"error frame to StartSession", A::Normal, A::ErrorFrame, "TTS 握手被拒 code=45000001: quota exceeded"},
      {"answer too short", A::Malformed, A::Normal, "解析 TTS 握手响应失败: 帧过短 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSScript script;
    script.connAnswer = c.conn;
    script.sessionAnswer = c.session;
    serve(script);
    auto s = open();
    // A fresh server serves each case, so index 0 is this case's connection.
    auto rec = server_->waitConnection(0);
    ASSERT_TRUE(rec);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_TRUE(rec->waitGone(10s)) << "StartTTS must close the connection";
    }
    // Overwriting the result destroys any session it holds, so the client is gone before the
    // server stops and the next serve() replaces it.
    s = base::fail("done");
    server_->stop();
  }
}

TEST_F(TTSTest, SilentServiceFailsTheHandshakeAfterTenSeconds) {
  TTSScript script;
  script.connAnswer = TTSScript::Answer::Silence;
  serve(script);
  const auto began = Clock::now();
  auto s = open();
  const auto took = Clock::now() - began;
  ASSERT_FALSE(s);
  // rfind with position 0 is a prefix test; the rest of the text comes from the failed read and is
  // not pinned.
  EXPECT_EQ(s.error().message().rfind("读 TTS 握手响应失败: ", 0), 0u) << s.error().message();
  // Half a second of slack below the ten seconds absorbs timer differences while still catching a
  // handshake that gives up early.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 30s);
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->waitGone(10s));
  // The only frame sent was StartConnection.
  ASSERT_EQ(rec->frames().size(), 1u);
  EXPECT_EQ(speechtest::decodeTTSClientFrame(rec->frames()[0].data).event, 1);
}

TEST_F(TTSTest, DialFailureIsWrappedAndKeepsTheKeySecret) {
  serve({}, CertKind::Untrusted);
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("连接火山 TTS 失败: ", 0), 0u) << s.error().message();
  // The wrapped error must stay reachable through cause(), while the key must not leak into the
  // text.
  EXPECT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().message().find(kConfig.APIKey), std::string::npos);
}

TEST_F(TTSTest, StreamEndings) {
  using E = TTSScript::End;
  struct Case {
    const char* name;
    E end;
    std::string err;  // empty = none
    TTSEnd reason;
  };
  // The last row matters most: a dropped connection leaves Err() empty, so callers can recognise
  // it just by endReason() or readFailure().
  const Case cases[] = {
      {"SessionFinished", E::SessionFinished, "", TTSEnd::Finished},
      {"ConnectionFinished", E::ConnectionFinished, "", TTSEnd::Finished},
      {"SessionFailed", E::SessionFailed, "火山 TTS 会话失败: quota exceeded", TTSEnd::ServiceError},
      {"error frame", E::ErrorFrame, "火山 TTS 错误 code=45000001: quota exceeded", TTSEnd::ServiceError},
      {"dropped mid-stream", E::Drop, "", TTSEnd::ReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTSScript script;
    script.end = c.end;
    serve(script);
    auto s = open();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Speak("早上好"));
    (void)(*s)->Finish();  // may fail once the service has dropped
    // Every chunk sent before the end arrives, in order.
    EXPECT_EQ(drain(**s), speechtest::synthesise("早上好"));
    auto err = (*s)->Err();
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when err holds
      // a value, so the dereference is fine.
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.err);
    }
    // Why the reader ended, apart from Err().
    EXPECT_EQ((*s)->endReason(), c.reason);
    EXPECT_EQ((*s)->finishedNormally(), c.reason == TTSEnd::Finished);
    EXPECT_EQ((*s)->readFailure().has_value(), c.reason == TTSEnd::ReadFailed);
    s = base::fail("done");
    server_->stop();
  }
}

TEST_F(TTSTest, SkipsJunkAndInflatesGzipAudio) {
  // Text, short, header-past-end and cut-event messages, empty audio, an
  // unknown event and sentence frames are all skipped; a type-11 frame
  // without event counts as audio; gzip payloads arrive inflated.
  TTSScript script;
  script.junk = true;
  script.gzipAudio = true;
  serve(script);
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Speak("一二"));
  ASSERT_TRUE((*s)->Speak("三"));
  ASSERT_TRUE((*s)->Finish());
  // Audio for the two texts must arrive in the order of the Speak calls, so the expected list is
  // the first text's chunks followed by the second's.
  auto want = speechtest::synthesise("一二");
  for (auto& c : speechtest::synthesise("三")) want.push_back(c);
  EXPECT_EQ(drain(**s), want);
  EXPECT_FALSE((*s)->Err());
  EXPECT_EQ(server_->lastText(), "三");
}

TEST_F(TTSTest, CloseEndsReaderWaitingForQueueRoom) {
  TTSScript script;
  script.chunks = 300;  // far more than the queue holds
  serve(script);
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  TTSSession& tts = **s;
  ASSERT_TRUE(tts.Speak("long text"));
  // Polls until the queue reaches its capacity of 64; the time bound turns a stalled reader into a
  // failed size check.
  const auto until = Clock::now() + 20s;
  while (tts.Audio().size() < 64 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tts.Audio().size(), 64u);
  // A full queue does not stall the writers.
  EXPECT_TRUE(tts.Speak("more"));
  EXPECT_TRUE(tts.Finish());

  std::thread closer([&] { tts.Close(); });
  closer.join();
  const auto got = drain(tts);  // ends: the reader stopped and closed the queue
  const auto want = speechtest::synthesise("long text", 300);
  // Close keeps what was already queued and adds nothing: the 64 chunks can still be taken, and
  // the one the reader was waiting to push is not among them.
  ASSERT_EQ(got.size(), 64u);
  // Compares a prefix: want has 300 chunks, and the size check above guarantees that got is the
  // shorter.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_FALSE(tts.Err());
  EXPECT_EQ(tts.endReason(), TTSEnd::Closed);
  EXPECT_FALSE(tts.readFailure());

  tts.Close();  // harmless
  EXPECT_FALSE(tts.Speak("after close"));
  EXPECT_FALSE(tts.Finish());
}

TEST_F(TTSTest, CloseEndsReaderWaitingForTheNetwork) {
  TTSScript script;
  // The service sends its audio but no end event, which leaves the reader waiting in a network
  // read.
  script.end = TTSScript::End::Silence;
  serve(script);
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Speak("a"));
  ASSERT_TRUE((*s)->Finish());
  const auto want = speechtest::synthesise("a");
  std::vector<Bytes> got;
  // Takes exactly the expected number of chunks. One more pop would block, as the stream has no
  // end until Close.
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto c = (*s)->Audio().pop();
    ASSERT_TRUE(c);
    got.push_back(std::move(*c));
  }
  EXPECT_EQ(got, want);
  // Close runs beside drain, which may already be blocked on the empty queue and must be woken by
  // it.
  std::thread closer([&] { (*s)->Close(); });
  EXPECT_TRUE(drain(**s).empty());
  closer.join();
  EXPECT_FALSE((*s)->Err());
  EXPECT_EQ((*s)->endReason(), TTSEnd::Closed);  // a read ended by Close is no read failure
  EXPECT_FALSE((*s)->readFailure());
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->waitGone(10s));
}

TEST_F(TTSTest, ConcurrentSpeakSendsWholeFrames) {
  TTSScript script;
  script.chunks = 1;
  serve(script);
  auto s = open();
  ASSERT_TRUE(s) << s.error().message();
  TTSSession& tts = **s;
  std::jthread consumer([&] {
    while (tts.Audio().pop()) {
    }
  });
  // A failed assertion below leaves early: Close ends the reader, which ends
  // the consumer, so its join cannot hang.
  struct CloseOnExit {
    TTSSession& s;
    ~CloseOnExit() { s.Close(); }
  } closeFirst{tts};
  constexpr int kThreads = 4, kEach = 15;
  // Declared after closeFirst, and locals are destroyed in reverse: the speakers are joined first,
  // then Close runs, then the consumer is joined.
  std::vector<std::jthread> speakers;
  for (int t = 0; t < kThreads; ++t) {
    speakers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tts.Speak(fmt::format("t{} n{}", t, i)));
    });
  }
  // Finish must follow the last Speak, so the speakers are joined before it is sent.
  for (auto& t : speakers) t.join();
  ASSERT_TRUE(tts.Finish());
  consumer.join();
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  // Two start frames, 4 * 15 = 60 texts and one finish make 63.
  ASSERT_TRUE(rec->waitFrames(2 + kThreads * kEach + 1, 10s));
  int tasks = 0;
  for (const auto& f : rec->frames()) {
    auto d = speechtest::decodeTTSClientFrame(f.data);
    // Writes interleaved between threads would show up here as frames that do not decode, or as a
    // wrong count below.
    ASSERT_TRUE(d.ok);
    if (d.event == 200) ++tasks;
  }
  EXPECT_EQ(tasks, kThreads * kEach);
  EXPECT_FALSE(tts.Err());
}

}  // namespace
}  // namespace voice
