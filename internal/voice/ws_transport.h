// A blocking WebSocket-over-TLS client connection, the one transport both
// speech sessions use.
//
// Inside, each connection runs its own io thread with the Asio io_context;
// the stream lives on a strand, and send() and receive() each post one async
// operation to it and wait for its completion. So one read and one write may
// be outstanding at the same time from two threads, which the WebSocket
// layer allows (its synchronous calls do not: they would race inside the TLS
// engine). Pings from the peer are answered while a read is outstanding.
//
// TLS is always verified: the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), peer verification, SNI for host names (not for
// IP literals) and host-name verification of the certificate.
//
// Time limits: the TCP connect and the TLS handshake are bounded by the dial
// context's deadline, the opening handshake by 10 seconds; cancelling the
// context ends any stage of the dial. Once open there are no timers on the
// stream; a receive deadline is the caller's wait, and when it passes the
// connection is closed (a read cannot be resumed after it).
//
// Waits that a broken or hostile service can stretch, and their bounds:
//   dial          lookup, TCP connect and TLS handshake: the dial context's
//                 deadline (quellet: 30 s). Without one, the lookup ends by
//                 the resolver's limits, the connect by the kernel's, the TLS
//                 handshake only by cancellation. The opening handshake: 10 s.
//   receive       with a deadline (the synthesis handshake answers, 10 s
//                 each): bounded. Without one (both readers after the
//                 handshake): unbounded by design; a silent peer, a dead
//                 network path (no keep-alive) or a peer's close frame whose
//                 closing handshake never completes (Beast's reply and TLS
//                 shutdown run without a timer) hold it until close().
//   send          unbounded by design: a peer that stops reading fills the
//                 socket buffers and the write waits until close(). A read
//                 that must answer a close frame or ping waits behind it.
//   close(), ~WsConn  do not wait for the peer (the destructor joins the
//                 io thread, which never blocks).
// What the callers do about the unbounded ones: each session's Close()
// ends its reader and any send under way; the sessions' destructors close
// and join. quellet bounds only the connection attempts; once a session is
// open it waits for audio and results as long as the service keeps the
// connection open (the operator interrupts it).
//
// Thread safety: one thread may send and another receive at the same time
// (concurrent sends, or concurrent receives, are serialised). close() is safe
// from any thread at any time, also while others wait in send or receive, and
// may be called repeatedly. The destructor closes and joins the io thread; no
// other call may be running then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace voice {

// The speech service's WebSocket host: VOLC_SPEECH_HOST (a host or
// host:port) when set, else "openspeech.bytedance.com".
std::string speechHost();

// Extra request header fields of the opening handshake, sent in this order.
using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// One received WebSocket message.
struct WsMessage {
  std::vector<std::uint8_t> data;
  bool binary = true;  // false for a text message
};

class WsConn {
 public:
  // Opens "wss://host[:port]/path" (only wss). The headers go into the
  // upgrade request; the upgrade response is not examined beyond its
  // success. No proxy, no subprotocol, no per-message compression. Errors
  // name the stage and the host, never a header value.
  static base::Result<std::unique_ptr<WsConn>> dial(std::string_view url, const WsHeaders& headers,
                                                    const base::Context& ctx);

  ~WsConn();  // NOLINT(bugprone-exception-escape): see the definition
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Sends one binary message and waits until it is written (or fails).
  base::Status send(std::span<const std::uint8_t> bytes);

  // Receives the next message. With a deadline, a message not complete by
  // then fails with "read deadline exceeded" and the connection is closed.
  // A closing handshake from the peer is reported as a read error.
  base::Result<WsMessage> receive(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Closes the TCP connection without a closing handshake; pending and later
  // operations fail. Idempotent.
  void close();

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- Testing hook: injected connection faults. Tests only. ----
// While armed, each connection counts its send() calls and its receive()
// calls from 0 (only calls made while armed count); the call of the armed
// kind numbered `n` fails as a reset connection would: the socket is closed,
// so that everything pending or later fails too, and the call returns
// "websocket write: Connection reset by peer" (or "websocket read: ...").
// Every connection that reaches its n-th call fails there. Unarmed, the cost
// is one relaxed atomic load per send() and receive().
struct WsFault {
  enum class Op { Read, Write };
  Op op = Op::Read;
  std::uint64_t n = 0;
};
void armWsFaultForTesting(WsFault fault);  // also resets the hit count
void disarmWsFaultForTesting();
// Calls failed by the hook since it was last armed.
std::uint64_t wsFaultHitsForTesting();

}  // namespace voice
