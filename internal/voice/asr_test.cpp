// The recognition session: request bytes and response parsing as pure
// functions, then whole sessions against the local speech service over TLS.
#include "internal/voice/asr.h"

#include <atomic>
#include <cctype>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"

namespace voice {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asr = speechtest::asr;

// Whole strings are compared, so a change of key order or spacing fails as well as a changed
// value. The shared tail is everything after the uid; the three calls cover the default uid, a
// plain one and one whose quote must be escaped.
TEST(ASRRequest, ByteExact) {
  const std::string tail = R"(},"audio":{"format":"pcm","rate":16000,"bits":16,"channel":1,"codec":"raw"},)"
                           R"("request":{"model_name":"bigmodel","language":"zh","enable_itn":true,"enable_punc":true,)"
                           R"("result_type":"0","vad":{"vad_enable":true,"end_window_size":800}}})";
  EXPECT_EQ(buildASRRequest(""), R"({"user":{"uid":"velmorax")" + tail);
  EXPECT_EQ(buildASRRequest("quellet"), R"({"user":{"uid":"quellet")" + tail);
  EXPECT_EQ(buildASRRequest("a\"b"), R"({"user":{"uid":"a\"b")" + tail);
}

// Runs one table through both parseASRResult, which sees the whole payload, and extractText, which
// sees only the raw result value, so the two entry points are held to the same reading of a shape.
TEST(ASRResult, ParsesTheResponseShapes) {
  struct Case {
    const char* name;
    const char* payload;
    const char* result;  // the raw "result" inside payload, fed to extractText; null: skip
    std::string text;
    bool final;
    bool ok;
  };
  // In the row with {"x":1} the first element has no "text" and is passed over, leaving "雨". In
  // ["a","b"] the first element is not an object, which rejects the whole array, and no later rule
  // accepts an array, so the text is empty. "Final" is not equal to "final", so that row is
  // accepted for its text alone.
  const Case cases[] = {
      {"object", R"({"type":"partial","result":{"text":"你好"}})", R"({"text":"你好"})", "你好", false, true},
      {"array of two halves", R"({"result":[{"text":"天"},{"text":"气"}]})", R"([{"text":"天"},{"text":"气"}])", "天气",
       false, true},
      {"array element without text", R"({"result":[{"x":1},{"text":"雨"}]})", R"([{"x":1},{"text":"雨"}])", "雨", false,
       true},
      {"string", R"({"result":"晴天"})", R"("晴天")", "晴天", false, true},
      {"empty string", R"({"result":""})", R"("")", "", false, false},
      {"empty array", R"({"result":[]})", "[]", "", false, false},
      {"array of strings", R"({"result":["a","b"]})", R"(["a","b"])", "", false, false},
      {"array of empty texts", R"({"result":[{"text":""}]})", R"([{"text":""}])", "", false, false},
      {"number", R"({"result":42})", "42", "", false, false},
      {"null", R"({"result":null})", "null", "", false, false},
      {"object with empty text", R"({"result":{"text":""}})", R"({"text":""})", "", false, false},
      {"object with non-string text", R"({"result":{"text":7}})", R"({"text":7})", "", false, false},
      {"missing type", R"({"result":{"text":"雨"}})", nullptr, "雨", false, true},
      {"final without result", R"({"type":"final"})", "", "", true, true},
      {"final with text", R"({"type":"final","result":{"text":"好"}})", nullptr, "好", true, true},
      {"type is case sensitive", R"({"type":"Final","result":"x"})", nullptr, "x", false, true},
      {"type not a string", R"({"type":1,"result":"x"})", nullptr, "", false, false},
      {"payload not an object", R"(["final"])", nullptr, "", false, false},
      {"invalid JSON", R"({"type":"final")", R"({"text":)", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedASR p = parseASRResult(c.payload);
    EXPECT_EQ(p.ok, c.ok);
    // For a rejected payload only ok is checked; text and final are compared when the response
    // would be delivered.
    if (c.ok) {
      EXPECT_EQ(p.text, c.text);
      EXPECT_EQ(p.final, c.final);
    }
    if (c.result != nullptr) {
      EXPECT_EQ(extractText(c.result), c.text);
    }
  }
}

// A response is not dropped for broken text or for numbers out of range in
// keys that are never read.
TEST(ASRResult, LenientToBrokenTextAndUnreadKeys) {
  struct Case {
    const char* name;
    std::string payload;
    std::string text;
    bool final;
  };
  const Case cases[] = {
      {"number out of double range in an unread key", R"({"audio_info":{"duration":1e999},"result":{"text":"好"}})",
       "好", false},
      {"negative one too", R"({"x":[-1e400,2],"type":"final","result":{"text":"a"}})", "a", true},
      {"lone high surrogate", R"({"result":{"text":"a\ud800b"}})", "a\uFFFDb", false},
      {"lone low surrogate", R"({"result":{"text":"\udc00"}})", "\uFFFD", false},
      {"high surrogate before a non-surrogate escape", R"({"result":{"text":"\ud83d\u0041"}})", "\uFFFDA", false},
      {"a whole pair stays", R"({"result":{"text":"\ud83d\ude00"}})", "😀", false},
      {"invalid UTF-8, one U+FFFD per byte", "{\"result\":{\"text\":\"a\xFF\xC3(b\"}}", "a\uFFFD\uFFFD(b", false},
      {"invalid UTF-8 in an unread key", "{\"k\xFE\":\"\xFF\",\"result\":[{\"text\":\"甲\"}]}", "甲", false},
      {"escapes inside strings are not numbers", R"({"result":{"text":"1e999 \"q\" \\"}})", "1e999 \"q\" \\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedASR p = parseASRResult(c.payload);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.final, c.final);
  }
  // Still not JSON: dropped.
  EXPECT_FALSE(parseASRResult(R"({"result":{"text":"a"})").ok);
  // 1e999e is scanned as one token; strtod reads its prefix as infinity, so the whole token
  // becomes 0. A numeric result yields no text, and without a final mark ok stays false.
  EXPECT_FALSE(parseASRResult(R"({"result":1e999e})").ok);
  // The escape is followed by just two more characters, too few for a second escape, so it counts
  // as a lone surrogate.
  EXPECT_EQ(extractText(R"({"text":"x\udbff"})"), "x\uFFFD");
}

// Covers both ends of the text, multi-byte white space and broken UTF-8, which must be kept rather
// than trimmed.
TEST(TrimSpace, EveryUnicodeWhiteSpaceCharacter) {
  struct Case {
    std::string in, want;
  };
  // U+200B lacks the White_Space property and stays. In "bad \xFF" the last byte does not decode,
  // so trimming from the end stops there and the space before it is kept too. Text made up of
  // white space is already emptied by the leading loop.
  const Case cases[] = {
      {" \t\n\r\v\fquota\n", "quota"},
      {"quota exceeded\u3000", "quota exceeded"},
      {"\u00A0\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000错误 内部\u3000\u00A0", "错误 内部"},
      {"\u200B zero width is not white space\u200B", "\u200B zero width is not white space\u200B"},
      {"\u3000\u3000", ""},
      {"bad \xFF", "bad \xFF"},
      {"\xC2", "\xC2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// Found by fuzzing: the JSON parser took a NUL after a complete value as the
// end of the input.
TEST(ParseASRResult, TrailingNulIsNotJSON) {
  using namespace std::string_literals;
  // The s suffix makes a std::string from the full literal length. Without it the conversion would
  // stop at the NUL, and the parser would get a valid payload that proves nothing.
  EXPECT_FALSE(parseASRResult("{\"type\":\"final\"}\0xyz"s).ok);
  EXPECT_EQ(extractText("\"abc\"\0"s), "");
  EXPECT_EQ(extractText("{\"text\":\"a\"}\0"s), "");
}

// The server really listens at the configured address, so a count of zero connections shows that
// the check came before dialling, not that dialling failed.
TEST(ASRRequest, NeedsKeyAndResourceBeforeDialling) {
  speechtest::trustTestCA();
  speechtest::SpeechServer server;
  speechtest::addASRService(server, {asr::request(), asr::silent()});
  ASSERT_TRUE(server.start());
  const Config cases[] = {
      {.APIKey = "", .ASRResourceID = "volc.asr", .SpeechHost = server.hostPort()},
      {.APIKey = "key", .ASRResourceID = "", .SpeechHost = server.hostPort()},
  };
  for (const Config& cfg : cases) {
    auto s = StartASR(base::Context::background(), cfg, "u");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ASR 未配置");
  }
  EXPECT_EQ(server.accepted(), 0u);
}

// Collects results until the queue ends (or gives up after a generous bound).
std::vector<ASRResult> drain(ASRSession& s) {
  std::vector<ASRResult> out;
  // One deadline is shared by all the pops, so the whole drain is bounded by 20 seconds rather
  // than each result.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    bool timedOut = false;
    auto r = s.Results().popUntil(until, timedOut);
    // A timeout is told apart from the end of the queue. ADD_FAILURE records the failure and lets
    // the function return what it has; the fatal macros cannot be used in a function that returns
    // a value.
    if (timedOut) {
      ADD_FAILURE() << "result queue did not end";
      return out;
    }
    if (!r) return out;
    out.push_back(std::move(*r));
  }
}

// Gives each test its own local service and a session against it. Tests keep the session in a
// local variable, so it is closed and its reader joined before the fixture destroys server_.
class ASRSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { speechtest::trustTestCA(); }

  // Starts the service with `script` and a session against it.
  std::unique_ptr<ASRSession> start(speechtest::ASRScript script,
                                    speechtest::CertKind cert = speechtest::CertKind::Localhost) {
    server_ = std::make_unique<speechtest::SpeechServer>(cert);
    speechtest::addASRService(*server_, std::move(script));
    // EXPECT rather than ASSERT, because the function returns a value.
    EXPECT_TRUE(server_->start());
    // cfg_ is const and shared by the tests' calls; the copy takes the address, known only once
    // the server has started.
    Config cfg = cfg_;
    cfg.SpeechHost = server_->hostPort();
    auto s = StartASR(base::Context::background().withTimeout(10s), cfg, "tester");
    if (!s) {
      // Kept so that a test can print the cause when the session is null, or check the message
      // itself.
      lastError_ = s.error().message();
      return nullptr;
    }
    return std::move(*s);
  }

  const Config cfg_{.APIKey = "sk-test-key", .ASRResourceID = "volc.bigasr.sauc"};
  std::unique_ptr<speechtest::SpeechServer> server_;
  std::string lastError_;
};

// Follows one session from end to end: results in order first, then the upgrade headers and the
// exact bytes the service received, and last the error that Close produces.
TEST_F(ASRSessionTest, SendsHeadersRequestAudioAndLastPacketThenDeliversResultsInOrder) {
  auto s = start({asr::request(), asr::audioEnd(), asr::partial("北京"), asr::partial("北京今天"),
                  asr::final("北京今天天气"), asr::silent()});
  ASSERT_TRUE(s) << lastError_;
  const Bytes pcm = {1, 2, 3, 4, 5};  // odd length on purpose: sent unchanged
  ASSERT_TRUE(s->PushAudio(pcm));
  ASSERT_TRUE(s->Finish());

  // Takes exactly three results instead of draining: the service then falls silent with the
  // connection open, so the queue does not end until Close.
  std::vector<ASRResult> got;
  for (int i = 0; i < 3; ++i) {
    auto r = s->Results().pop();
    ASSERT_TRUE(r);
    got.push_back(std::move(*r));
  }
  EXPECT_EQ(got[0].Text, "北京");
  EXPECT_FALSE(got[0].Final);
  EXPECT_EQ(got[1].Text, "北京今天");
  EXPECT_EQ(got[2].Text, "北京今天天气");
  EXPECT_TRUE(got[2].Final);
  for (const auto& r : got) EXPECT_FALSE(r.Err);

  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path(), "/api/v3/sauc/bigmodel");
  EXPECT_EQ(rec->header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(rec->header("X-Api-Resource-Id"), "volc.bigasr.sauc");
  const std::string id = rec->header("X-Api-Connect-Id");
  ASSERT_EQ(id.size(), 32u);
  for (char ch : id) EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << id;

  auto frames = rec->frames();
  ASSERT_EQ(frames.size(), 3u);
  const std::string json = buildASRRequest("tester");
  // The payload length occupies four bytes, highest first. Only the last is filled in here, which
  // is right just for a request under 256 bytes; the assertion below guards that.
  Bytes request = {0x11, 0x10, 0x10, 0x00, 0, 0, 0, static_cast<std::uint8_t>(json.size())};
  ASSERT_LT(json.size(), 256u);
  request.insert(request.end(), json.begin(), json.end());
  EXPECT_EQ(frames[0].data, request);
  EXPECT_TRUE(frames[0].binary);
  // The length field says 5 and the five samples' bytes follow without padding; the closing packet
  // after it has another second header byte and length 0.
  EXPECT_EQ(frames[1].data, (Bytes{0x11, 0x20, 0x00, 0x00, 0, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(frames[2].data, (Bytes{0x11, 0x22, 0x00, 0x00, 0, 0, 0, 0}));

  s->Close();
  auto rest = drain(*s);
  // The three transcripts were already taken, so the read error caused by Close is all that is
  // left.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].Err);
}

// A final mark does not stop readLoop. It goes back to receive, which fails once the service
// closes, and that error becomes the second and last result.
TEST_F(ASRSessionTest, FinalThenServiceClosesGivesTwoResultsAndTheEnd) {
  auto s = start({asr::request(), asr::final("好"), asr::close()});
  ASSERT_TRUE(s) << lastError_;
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "好");
  EXPECT_TRUE(got[0].Final);
  EXPECT_FALSE(got[0].Err);
  ASSERT_TRUE(got[1].Err);
  EXPECT_EQ(got[1].Text, "");
  EXPECT_FALSE(got[1].Final);
}

// The script holds a final response after the error frame, yet two results are expected: readLoop
// leaves its loop at the error frame. Trimming touches only the ends, so the spaces inside the
// message remain.
TEST_F(ASRSessionTest, ErrorFrameEndsWithTrimmedPayload) {
  auto s = start({asr::request(), asr::partial("半句"), asr::error("  \tquota exceeded: 45000081 \n"),
                  asr::final("never read"), asr::silent()});
  ASSERT_TRUE(s) << lastError_;
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "半句");
  ASSERT_TRUE(got[1].Err);
  EXPECT_EQ(got[1].Err->message(), "火山 ASR 错误: quota exceeded: 45000081");
}

// Six messages must vanish without a result or an early end, each for its own reason; the seventh
// and the close that follows it give the two results.
TEST_F(ASRSessionTest, SkipsShortTextAndEmptyMessages) {
  // One byte short of the 12 from which a frame can carry a payload.
  const speechtest::Bytes eleven = {0x11, 0x90, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0};
  // An error frame of exactly 12 bytes has an empty payload. readLoop tests for that before it
  // looks at the message type, so this frame is skipped and does not end the session.
  const speechtest::Bytes errorWithoutPayload = {0x11, 0xF0, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
  auto s =
      start({asr::request(), asr::binary({0x11, 0x90, 0x10}), asr::binary(eleven), asr::binary(errorWithoutPayload),
             asr::text(R"({"type":"final","result":"text"})"), asr::respond("not json"),
             asr::respond(R"({"result":{"text":""}})"), asr::final("留下"), asr::close()});
  ASSERT_TRUE(s) << lastError_;
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "留下");
  EXPECT_TRUE(got[0].Final);
  EXPECT_TRUE(got[1].Err);
}

TEST_F(ASRSessionTest, CloseDuringReadEndsTheQueueWithTheReadError) {
  auto s = start({asr::request(), asr::silent()});
  ASSERT_TRUE(s) << lastError_;
  std::vector<ASRResult> got;
  // No ASSERT may stand between here and the join: an early return would destroy a joinable thread
  // and terminate the program.
  std::thread consumer([&] { got = drain(*s); });
  std::this_thread::sleep_for(100ms);  // the reader is waiting for the service
  s->Close();
  // The consumer writes got, so it must have ended before the checks read it.
  consumer.join();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Err);
  EXPECT_FALSE(s->PushAudio(Bytes{1, 2}));  // the connection is gone
  s->Close();                               // a second Close does nothing
}

TEST_F(ASRSessionTest, DroppedConnectionIsTheTerminalResult) {
  auto s = start({asr::request(), asr::audio(1), asr::partial("一半"), asr::drop()});
  ASSERT_TRUE(s) << lastError_;
  // 3200 bytes are 0.1 seconds of audio: 16000 samples of 2 bytes make 32000 bytes a second.
  ASSERT_TRUE(s->PushAudio(Bytes(3200, 0)));
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "一半");
  EXPECT_TRUE(got[1].Err);
}

// Puts the reader into the wait for queue room, the one wait that closing the connection alone
// would not end.
TEST_F(ASRSessionTest, FullQueueDoesNotHoldUpCloseOrDestruction) {
  speechtest::ASRScript script = {asr::request()};
  // 40 responses are well over the queue's 16, so the reader is sure to run out of room.
  for (int i = 0; i < 40; ++i) script.push_back(asr::partial("字" + std::to_string(i)));
  script.push_back(asr::silent());
  auto s = start(std::move(script));
  ASSERT_TRUE(s) << lastError_;
  // Nobody drains: the reader fills 16 and waits for room.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls with a deadline, so a reader that never fills the queue fails the next assertion instead
  // of hanging the test.
  while (s->Results().size() < 16 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s->Results().size(), 16u);
  // The oldest result comes out first, so the full queue has neither dropped nor overwritten it.
  // The freed slot lets the reader add a 17th result, and with 23 still to come it has to wait
  // again.
  auto first = s->Results().pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "字0");
  s.reset();  // closes and joins the waiting reader
}

// The certificate is one the client does not trust, so the dial fails and StartASR returns its
// wrapped error.
TEST_F(ASRSessionTest, DialFailuresAreWrapped) {
  auto s = start({asr::request(), asr::silent()}, speechtest::CertKind::Untrusted);
  EXPECT_FALSE(s);
  EXPECT_THAT(lastError_, StartsWith("连接火山 ASR 失败: "));
  // The API key travels in the Authorization header of the upgrade and must not turn up in an
  // error text that may be logged.
  EXPECT_THAT(lastError_, Not(HasSubstr("sk-test-key")));
}

}  // namespace
}  // namespace voice
