/*
 * Opens a synthesis session and then splits it between threads. StartTTS dials and runs both
 * handshakes on the calling thread, and only then starts the reader, so the two never compete for
 * incoming frames. From there readLoop passes each message to handleFrame, which queues audio or
 * records why the session ended, while callers send text through sendEvent. Sending is serialized
 * by writeMu_ and the recorded outcome is guarded by mu_, so reading the outcome never waits for a
 * network write.
 */
#include "internal/voice/tts.h"

#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"
#include "internal/voice/tts_frame.h"

namespace voice {

namespace {

constexpr const char* kTTSPath = "/api/v3/tts/bidirection";

// The view borrows the bytes of b, so it must be used while the parsed frame is alive; the callers
// here format it into a new string at once.
std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// The fixed parts are literals with their keys already in order; the voice type comes from the
// configuration and is therefore escaped.
std::string buildTTSStartSession(const Config& cfg) {
  std::string out = R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{"format":"pcm","sample_rate":)";
  out += std::to_string(TTSSampleRate);
  out += R"(},"speaker":)";
  base::appendJSONString(out, cfg.TTSVoiceType, base::JSONEscape::Minimal);
  out += R"(},"user":{"uid":"velmorax"}})";
  return out;
}

std::string buildTTSTaskRequest(std::string_view text) {
  std::string out = R"({"text":)";
  base::appendJSONString(out, text, base::JSONEscape::Minimal);
  out += '}';
  return out;
}

base::Status expectTTSEvent(WsConn& conn, std::int32_t want) {
  // The deadline covers this one read only; the transport keeps no timer.
  auto msg = conn.receive(std::chrono::steady_clock::now() + kTTSHandshakeReadLimit);
  if (!msg) return base::fail(base::Error::wrap("读 TTS 握手响应失败: ", msg.error()));
  auto r = parseTTSFrame(msg->data);
  if (!r) return base::fail(base::Error::wrap("解析 TTS 握手响应失败: ", r.error()));
  // Tested before the event number: an error frame with event 0 would otherwise be accepted below
  // as a good answer.
  if (r->MsgType == ttsServerErr) {
    return base::fail(fmt::format("TTS 握手被拒 code={}: {}", r->Code, asText(r->Payload)));
  }
  if (r->Event == want || r->Event == 0) return {};
  return base::fail(fmt::format("TTS 握手期待事件 {}，得 {}", want, r->Event));
}

// Takes over a connection whose handshakes are done. The reader is not started here; StartTTS does
// that once the object exists on the heap.
TTSSession::TTSSession(std::unique_ptr<WsConn> conn, std::string sessionID)
    : conn_(std::move(conn)), sessionID_(std::move(sessionID)) {}

// Close must come first, because the reader may be blocked in a read or on a full queue and the
// join would then wait for it. The reader is not joinable if its thread was never started.
TTSSession::~TTSSession() {
  Close();
  if (reader_.joinable()) reader_.join();
}

namespace {

// Steps 4-7 of StartTTS: the connection handshake, then the session's.
base::Status handshake(WsConn& conn, const Config& cfg, std::string_view sessionID) {
  if (auto sent = conn.send(connEventFrame(evStartConnection, std::string_view("{}"))); !sent) {
    return base::fail(base::Error::wrap("发送 StartConnection 失败: ", sent.error()));
  }
  // The session may start only after the connection is confirmed, so this answer is awaited before
  // StartSession is sent.
  if (auto ok = expectTTSEvent(conn, evConnectionStarted); !ok) return ok;
  const std::string params = buildTTSStartSession(cfg);
  if (auto sent = conn.send(sessionEventFrame(evStartSession, sessionID, params)); !sent) {
    return base::fail(base::Error::wrap("发送 StartSession 失败: ", sent.error()));
  }
  return expectTTSEvent(conn, evSessionStarted);
}

}  // namespace

base::Result<std::unique_ptr<TTSSession>> StartTTS(const base::Context& ctx, const Config& cfg,
                                                   const WsOptions& options) {
  // 1. Nothing goes on the network without a complete configuration.
  if (!cfg.TTSEnabled()) return base::fail("TTS 未配置");

  // 2. Dial.
  auto connectID = newConnectID(options.random);
  if (!connectID) return base::fail(base::Error::wrap("连接火山 TTS 失败: ", connectID.error()));
  const WsHeaders headers = {
      {"Authorization", "Bearer " + cfg.APIKey},
      {"X-Api-Resource-Id", cfg.TTSResourceID},
      {"X-Api-Connect-Id", *connectID},
  };
  auto dialed = WsConn::dial("wss://" + cfg.SpeechHost + kTTSPath, headers, ctx, options);
  if (!dialed) return base::fail(base::Error::wrap("连接火山 TTS 失败: ", dialed.error()));
  std::unique_ptr<WsConn> conn = std::move(*dialed);

  // 3. The session id is separate from the connection id.
  auto sessionID = newConnectID(options.random);
  if (!sessionID) {
    // The connection is open from here on, so each failing path closes it before returning.
    conn->close();
    return base::fail(base::Error::wrap("连接火山 TTS 失败: ", sessionID.error()));
  }

  // 4-7. Connection and session handshakes.
  if (auto ok = handshake(*conn, cfg, *sessionID); !ok) {
    conn->close();
    return base::fail(ok.error());
  }

  // 8. The session and its reader.
  std::unique_ptr<TTSSession> s(new TTSSession(std::move(conn), std::move(*sessionID)));
  // The thread captures the object's address, not s, which is moved out to the caller. The address
  // stays valid because the destructor joins the reader.
  TTSSession* self = s.get();
  s->reader_ = std::jthread([self] { self->readLoop(); });
  return s;
}

base::Status TTSSession::sendEvent(std::int32_t event, std::string_view payload) {
  // Built before locking, so writeMu_ is held only for the send; sessionID_ is const and needs no
  // lock.
  const Bytes frame = sessionEventFrame(event, sessionID_, payload);
  base::MutexLock lock(writeMu_);
  return conn_->send(frame);
}

base::Status TTSSession::Speak(std::string_view text) { return sendEvent(evTaskRequest, buildTTSTaskRequest(text)); }

// Returns after the send without waiting for the service; the reader keeps queueing audio until an
// ending event or a failure.
base::Status TTSSession::Finish() { return sendEvent(evFinishSession, "{}"); }

std::optional<base::Error> TTSSession::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

void TTSSession::Close() {
  std::call_once(closeOnce_, [this] {
    // The signal is set before the connection is closed: readLoop checks it when its read fails,
    // and in the other order could record this close as ReadFailed.
    closed_.close();
    conn_->close();
  });
}

TTSEnd TTSSession::endReason() const {
  base::MutexLock lock(mu_);
  return end_;
}

std::optional<base::Error> TTSSession::readFailure() const {
  base::MutexLock lock(mu_);
  return readFailure_;
}

void TTSSession::setErr(base::Error err) {
  base::MutexLock lock(mu_);
  // Keeps the first error, while setEnd overwrites; the reader calls setEnd once, just before it
  // stops.
  if (!err_) err_ = std::move(err);
}

void TTSSession::setEnd(TTSEnd end, std::optional<base::Error> readFailure) {
  base::MutexLock lock(mu_);
  end_ = end;
  readFailure_ = std::move(readFailure);
}

bool TTSSession::handleFrame(ByteView data) {
  auto r = parseTTSFrame(data);
  if (!r) return true;
  if (r->MsgType == ttsServerErr) {
    // The error is stored before the end reason, so a thread that sees ServiceError also finds
    // Err() set.
    setErr(base::Error(fmt::format("火山 TTS 错误 code={}: {}", r->Code, asText(r->Payload))));
    setEnd(TTSEnd::ServiceError);
    return false;
  }
  if (r->Event == evSessionFailed) {
    setErr(base::Error(fmt::format("火山 TTS 会话失败: {}", asText(r->Payload))));
    setEnd(TTSEnd::ServiceError);
    return false;
  }
  if (r->Event == evSessionFinished || r->Event == evConnectionFinished) {
    setEnd(TTSEnd::Finished);
    return false;
  }
  // Order matters in this condition: an empty payload never reaches push, so it is skipped instead
  // of ending the reader. push fails once closed_ is signalled while it waits for room.
  if (r->IsAudio && !r->Payload.empty() && !audio_.push(std::move(r->Payload), &closed_)) {
    setEnd(TTSEnd::Closed);  // Close while waiting for room
    return false;
  }
  return true;
}

void TTSSession::readLoop() {
  for (;;) {
    // No deadline is passed, unlike in the handshake, since the service may stay silent while the
    // caller has no text to send.
    auto msg = conn_->receive();
    if (!msg) {
      // Close() fails the read too; only a failure of its own is one.
      if (closed_.closed()) {
        setEnd(TTSEnd::Closed);
      } else {
        setEnd(TTSEnd::ReadFailed, msg.error());
      }
      break;
    }
    if (!handleFrame(msg->data)) break;
  }
  // Reached from both exits, after setEnd: a consumer that drains the queue to its end then reads
  // the final endReason() and Err(). Without it, that consumer would wait forever.
  audio_.close();
}

}  // namespace voice
