/*
 * Runs a recognition session from connection set-up to shutdown. StartASR checks the
 * configuration, dials, sends the request and only then starts readLoop, which turns incoming
 * frames into results and passes them to deliver. The caller's side and the reader share the
 * connection, the result queue and the closed_ signal.
 */
#include "internal/voice/asr.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace voice {
namespace {

constexpr const char* kASRPath = "/api/v3/sauc/bigmodel";

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t w = 1;
    const int r = base::decodeCodePoint(s, w);
    if (r < 0 || !base::isSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // The last character starts at most 3 bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t w = 1;
    const int r = base::decodeCodePoint(s.substr(start), w);
    // The decoded character must end exactly where the text ends. U+3000 is three bytes: start
    // steps back two, w is 3 and all three go. For "a\x80" start lands on 'a' with w 1, one byte
    // short of the end, so trimming stops and the stray byte stays.
    if (r < 0 || start + w != s.size() || !base::isSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

base::Result<std::unique_ptr<ASRSession>> StartASR(const base::Context& ctx, const Config& cfg, std::string_view uid,
                                                   const WsOptions& options) {
  if (!cfg.ASREnabled()) return base::fail("ASR 未配置");

  auto connectID = newConnectID(options.random);
  if (!connectID) return base::fail(base::Error::wrap("连接火山 ASR 失败: ", connectID.error()));
  const WsHeaders headers = {
      {"Authorization", "Bearer " + cfg.APIKey},
      {"X-Api-Resource-Id", cfg.ASRResourceID},
      {"X-Api-Connect-Id", *connectID},
  };
  auto dialed = WsConn::dial("wss://" + cfg.SpeechHost + kASRPath, headers, ctx, options);
  if (!dialed) return base::fail(base::Error::wrap("连接火山 ASR 失败: ", dialed.error()));
  std::unique_ptr<WsConn> conn = std::move(*dialed);

  if (auto sent = conn->send(jsonFrame(msgFullClientReq, flagNone, buildASRRequest(uid))); !sent) {
    conn->close();
    return base::fail(base::Error::wrap("发送 ASR 配置失败: ", sent.error()));
  }

  // The constructor is private, so make_unique cannot reach it; this friend function uses new
  // directly.
  std::unique_ptr<ASRSession> s(new ASRSession(std::move(conn)));
  // The thread keeps the raw pointer, which stays valid when the unique_ptr is moved to the caller
  // because the object itself does not move.
  ASRSession* self = s.get();
  s->reader_ = std::jthread([self] { self->readLoop(); });
  return s;
}

ASRSession::ASRSession(std::unique_ptr<WsConn> conn) : conn_(std::move(conn)) {}

ASRSession::~ASRSession() {
  Close();
  // Close has to come first: with a silent service the reader would stay in receive and this join
  // would not return.
  if (reader_.joinable()) reader_.join();
}

base::Status ASRSession::PushAudio(ByteView pcm) { return conn_->send(audioFrame(pcm, false)); }

base::Status ASRSession::Finish() { return conn_->send(audioFrame({}, true)); }

void ASRSession::Close() {
  // The reader can block in two places: the signal ends a wait for queue room, closing the
  // connection ends a wait for data.
  closed_.close();
  conn_->close();
}

void ASRSession::deliver(ASRResult r) {
  // Only this thread pushes, so room seen here cannot vanish before the push.
  // With room the result goes in even after Close, so a closed session still
  // ends with its terminal error; with the queue full it waits for room or
  // for Close.
  if (results_.size() < results_.capacity()) {
    results_.push(std::move(r));
  } else {
    results_.push(std::move(r), &closed_);
  }
}

void ASRSession::readLoop() {
  for (;;) {
    auto msg = conn_->receive();
    if (!msg) {
      deliver(ASRResult{.Err = msg.error()});
      break;
    }
    if (!msg->binary) continue;
    ServerFrame f = parseServerFrame(msg->data);
    if (!f.ok || f.payload.empty()) continue;
    const std::string_view payload(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
    if (f.msgType == msgServerError) {
      deliver(ASRResult{.Err = base::Error(fmt::format("火山 ASR 错误: {}", trimSpace(payload)))});
      break;
    }
    ParsedASR p = parseASRResult(payload);
    if (p.ok) deliver(ASRResult{.Text = std::move(p.text), .Final = p.final});
  }
  results_.close();
}

}  // namespace voice
