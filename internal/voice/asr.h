// Streaming speech recognition over the speech service's binary protocol.
//
// An ASRSession is one secure WebSocket connection to /api/v3/sauc/bigmodel.
// StartASR dials the configuration's SpeechHost, sends one JSON request
// describing the audio and the recognition options (a full client request
// frame), and starts a reader thread. The caller then sends raw 16 kHz, 16-bit, mono PCM with PushAudio,
// ends the input with Finish and drains ASRResult values from Results().
//
// The reader turns every binary response into at most one result:
//   - messages that are not binary, shorter than 4 bytes or without payload
//     (shorter than 12 bytes) are skipped;
//   - an error frame (type 15) ends the stream with "火山 ASR 错误: <payload>"
//     (payload trimmed of surrounding white space, trimSpace);
//   - any other frame is parsed by parseASRResult and delivered when it
//     carries text or the final mark; a final result does not end the stream;
//   - a read error (service closed, broken connection, Close) ends the stream
//     with that error.
// The last result of every session carries Err; after it Results() is closed.
//
// Thread safety: PushAudio and Finish may be called by one thread at a time,
// concurrently with a thread draining Results(). Close may be called from any
// thread at any time, repeatedly. The destructor closes the connection and
// joins the reader, so no thread outlives the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/voice/chan.h"
#include "internal/voice/config.h"
#include "internal/voice/frame.h"
#include "internal/voice/ws_transport.h"

namespace voice {

// The audio a recognition session carries: 16 kHz, 16-bit, mono PCM.
inline constexpr int AudioSampleRate = 16000;
inline constexpr int AudioBits = 16;
inline constexpr int AudioChannels = 1;

// One response of the service, as delivered by the reader. Err is set only on
// the last result of a session; Text is then empty and Final false.
struct ASRResult {
  std::string Text;
  bool Final = false;
  std::optional<base::Error> Err;
};

// The compact JSON request, keys in the protocol's order. An empty uid is
// written as "velmorax".
std::string buildASRRequest(std::string_view uid);

// What parseASRResult reads from one response payload.
struct ParsedASR {
  std::string text;
  bool final = false;
  bool ok = false;  // text non-empty or final
};

// Reads {"type": string, "result": any} from a response payload. Invalid JSON,
// a non-object or a non-string "type" gives ok == false. The payload first
// goes through lenientJSON, so broken text and out-of-range numbers in keys
// that are not read do not drop the response.
ParsedASR parseASRResult(std::string_view payload);

// JSON text with what a lenient reader accepts made valid: inside strings,
// each byte of invalid UTF-8 becomes U+FFFD and each lone surrogate escape
// "\ufffd"; a number token out of the range of double becomes 0. Anything
// else is copied as it is (so invalid JSON stays invalid).
std::string lenientJSON(std::string_view in);

// `s` without leading and trailing characters of Unicode's White_Space
// property (ASCII white space, U+0085, U+00A0, U+3000 and the other spaces).
std::string_view trimSpace(std::string_view s);

// The transcript held in a raw "result" value, trying in order: a non-empty
// array of objects with string "text" (joined), an object with a non-empty
// string "text", a JSON string. Anything else gives "".
std::string extractText(std::string_view raw);

class ASRSession {
 public:
  ~ASRSession();
  ASRSession(const ASRSession&) = delete;
  ASRSession& operator=(const ASRSession&) = delete;

  // Sends `pcm` unchanged as one audio packet; the transport's write error.
  base::Status PushAudio(ByteView pcm);
  // Sends the last audio packet (8 bytes, no payload); the write error.
  base::Status Finish();
  // The results, in the order of the responses; pop() until nullopt. At most
  // 16 wait untaken; a reader that finds the queue full waits for room.
  Chan<ASRResult>& Results() { return results_; }
  // Closes the connection at once, without a closing handshake. The reader
  // then delivers the read error as its last result (dropped only when the
  // queue is full and nobody takes from it) and ends.
  void Close();

 private:
  friend base::Result<std::unique_ptr<ASRSession>> StartASR(const base::Context& ctx, const Config& cfg,
                                                            std::string_view uid, const WsOptions& options);
  explicit ASRSession(std::unique_ptr<WsConn> conn);
  void readLoop();
  void deliver(ASRResult r);

  std::unique_ptr<WsConn> conn_;
  Chan<ASRResult> results_{16};  // closed by the reader, once
  Signal closed_;                // closed by Close
  std::jthread reader_;          // last: started after everything above
};

// Opens a session and sends the request. ctx bounds the connection set-up
// only (dial, TLS, upgrade; the upgrade also has a 10-second limit). An empty
// uid is sent as "velmorax". `options` go to the connection (and give the
// connect id its random source). On error nothing remains open. Errors:
//   "ASR 未配置"                 APIKey or ASRResourceID empty, nothing dialled
//   "连接火山 ASR 失败: <cause>"  dial, TLS or upgrade failed
//   "发送 ASR 配置失败: <cause>"  the request could not be written
base::Result<std::unique_ptr<ASRSession>> StartASR(const base::Context& ctx, const Config& cfg, std::string_view uid,
                                                   const WsOptions& options = {});

}  // namespace voice
