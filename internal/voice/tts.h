// Bidirectional speech synthesis over the speech service's binary protocol.
//
// A TTSSession is one secure WebSocket connection to /api/v3/tts/bidirection.
// StartTTS dials, runs the two-step handshake (StartConnection answered by
// ConnectionStarted, StartSession answered by SessionStarted, 10 seconds
// each) and starts the reader thread. It connects to the configuration's
// SpeechHost. The caller sends text with Speak, ends
// it with Finish and takes raw 24 kHz 16-bit mono PCM chunks from Audio()
// until the queue ends; Err() then tells whether the service reported an
// error.
//
// The reader queues every non-empty audio payload (event 352 or message type
// 11) in arrival order, up to 64 chunks; with the queue full it waits and
// stops reading the network (back-pressure), until the consumer takes a chunk
// or Close() is called. It ends normally on SessionFinished or
// ConnectionFinished, with Err() set on an error frame or SessionFailed, and
// silently when the connection fails or is closed. Frames that do not parse
// and every other event are skipped.
//
// Thread safety: Speak and Finish may be called from any number of threads
// (their frames go out whole, one at a time) while another thread takes from
// Audio(); a full audio queue never blocks them. Close may be called from any
// thread at any time, repeatedly; it ends a reader waiting for the network or
// for queue room, and does not wait for it. The destructor closes and joins
// the reader, so no thread outlives the session.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>  // std::once_flag
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/voice/chan.h"
#include "internal/voice/config.h"
#include "internal/voice/frame.h"
#include "internal/voice/ws_transport.h"

namespace voice {

// Sample rate of the audio the synthesis session asks for.
inline constexpr int TTSSampleRate = 24000;

// Longest wait for each of the two handshake answers (expectTTSEvent).
inline constexpr std::chrono::seconds kTTSHandshakeReadLimit{10};

// How a synthesis session's reader ended.
enum class TTSEnd {
  Running,       // the reader has not ended yet
  Finished,      // SessionFinished or ConnectionFinished: synthesis finished normally
  ServiceError,  // an error frame or SessionFailed; Err() holds it
  ReadFailed,    // the connection failed first; readFailure() holds the read error
  Closed,        // Close() ended it (while it read or waited for queue room)
};

// The StartSession payload: compact JSON, keys of every object ascending.
std::string buildTTSStartSession(const Config& cfg);

// The TaskRequest payload {"text": text}: compact JSON, only what JSON needs
// escaped (base::JSONEscape::Minimal).
std::string buildTTSTaskRequest(std::string_view text);

class TTSSession {
 public:
  ~TTSSession();
  TTSSession(const TTSSession&) = delete;
  TTSSession& operator=(const TTSSession&) = delete;

  // Sends one TaskRequest {"text": text}; the transport's write error, if any.
  base::Status Speak(std::string_view text) EXCLUDES(writeMu_);
  // Sends FinishSession; the transport's write error, if any.
  base::Status Finish() EXCLUDES(writeMu_);
  // The audio chunks; pop() until it returns nullopt.
  Chan<Bytes>& Audio() { return audio_; }
  // The first error the reader recorded; none while it runs or after a
  // normal end.
  std::optional<base::Error> Err() const EXCLUDES(mu_);
  // Why the reader ended; Running while it runs.
  TTSEnd endReason() const EXCLUDES(mu_);
  // True once the reader has ended on SessionFinished or ConnectionFinished.
  bool finishedNormally() const { return endReason() == TTSEnd::Finished; }
  // The read error when endReason() is ReadFailed; none otherwise.
  std::optional<base::Error> readFailure() const EXCLUDES(mu_);
  // Closes the connection without any closing frame; only the first call acts.
  void Close();

  const std::string& sessionID() const { return sessionID_; }

 private:
  friend base::Result<std::unique_ptr<TTSSession>> StartTTS(const base::Context& ctx, const Config& cfg,
                                                            const WsOptions& options);
  TTSSession(std::unique_ptr<WsConn> conn, std::string sessionID);
  void readLoop();
  // What one frame from the service means for the reader: false when it ends
  // the reader (the end is recorded then).
  bool handleFrame(ByteView data);
  // Sends one session-level frame whole, after any other in flight.
  base::Status sendEvent(std::int32_t event, std::string_view payload) EXCLUDES(writeMu_);
  void setErr(base::Error err) EXCLUDES(mu_);
  void setEnd(TTSEnd end, std::optional<base::Error> readFailure = std::nullopt) EXCLUDES(mu_);

  std::unique_ptr<WsConn> conn_;
  const std::string sessionID_;
  Chan<Bytes> audio_{64};  // closed by the reader, once
  Signal closed_;          // closed by Close, once
  std::once_flag closeOnce_;
  mutable base::Mutex mu_;
  base::Mutex writeMu_;  // held for each whole frame that Speak and Finish send
  std::optional<base::Error> err_ GUARDED_BY(mu_);
  TTSEnd end_ GUARDED_BY(mu_) = TTSEnd::Running;
  std::optional<base::Error> readFailure_ GUARDED_BY(mu_);
  std::jthread reader_;  // last: started after everything above
};

// Opens a session. ctx bounds the connection attempt only; `options` go to
// the connection (and give the connect and session ids their random
// source). On error nothing remains open. Errors:
//   "TTS 未配置"                      configuration not TTSEnabled, nothing dialled
//   "连接火山 TTS 失败: <cause>"      dial, TLS or upgrade failed
//   "发送 StartConnection 失败: ..."  / "发送 StartSession 失败: ..."
//   and the handshake errors of expectTTSEvent, unwrapped.
base::Result<std::unique_ptr<TTSSession>> StartTTS(const base::Context& ctx, const Config& cfg,
                                                   const WsOptions& options = {});

// Reads one handshake answer within kTTSHandshakeReadLimit and checks it:
//   "读 TTS 握手响应失败: <cause>", "解析 TTS 握手响应失败: <cause>",
//   "TTS 握手被拒 code=<code>: <payload>", "TTS 握手期待事件 <want>，得 <got>".
// An answer without an event number (event 0) is accepted.
base::Status expectTTSEvent(WsConn& conn, std::int32_t want);

}  // namespace voice
