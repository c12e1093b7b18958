// A blocking WebSocket-over-TLS client connection, the one transport both
// speech sessions use.
//
// Inside, each connection runs its own io thread with the Asio io_context;
// the stream lives on a strand and is touched only there (its options and
// the set-up steps included, once the io thread runs): send() and receive()
// each post one async operation to it and wait for its completion. So one read and one write may
// be outstanding at the same time from two threads, which the WebSocket
// layer allows (its synchronous calls do not: they would race inside the TLS
// engine). Pings from the peer are answered while a read is outstanding.
//
// TLS is always verified: the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), peer verification, SNI for host names (not for
// IP literals) and verification of the certificate's name (or address) by
// the certificate check itself. A refusal says why: "tls handshake with
// <host:port>: certificate verify failed (SSL routines): <reason>", the
// reason being X509_verify_cert_error_string of the store's error
// ("certificate has expired", "self-signed certificate", ...), followed for
// a name that did not match by ` (the certificate is not for "<host>")`.
//
// The transport's bounds against a broken or hostile service. Each is a
// named constant below; README.md lists them too.
//   dial             lookup, TCP connect and TLS handshake: the dial
//                    context's deadline (the caller's; quellet gives 30 s).
//                    Without one, the lookup ends by the resolver's limits,
//                    the connect by the kernel's, the TLS handshake only by
//                    cancellation. The opening handshake:
//                    kOpeningHandshakeLimit, 10 s.
//   receive          with a deadline: that deadline. Without one: the idle
//                    limit (WsOptions::idleLimit, kIdleLimit by default,
//                    30 s), for each message.
//   send             the idle limit, for each message: a peer that stops
//                    reading fills the socket buffers, and the write gives up
//                    then.
//                    When either limit passes, the connection is closed, as
//                    a broken one would be: the call fails with "websocket
//                    read: idle limit: nothing received in 30 s", or "...
//                    no whole message in 30 s" when bytes came (a peer that
//                    trickles, or pings) but no message was complete (or
//                    "... write: idle limit: a write did not complete in
//                    30 s"), and so does every other call pending or made
//                    later.
//   closing handshake kCloseLimit, 1 s: the peer's close frame ends the read
//                    within it ("websocket read: closed by peer (code N
//                    "reason")"), whether or not the peer reads the reply or
//                    ever closes its side of TLS. The teardown that follows
//                    a read failure of ours (an over-limit message, a text
//                    message that is not UTF-8) has the same bound
//                    (tls_stream.h).
//   message size     kMaxMessageBytes, 16 MiB: a longer message fails the
//                    read ("websocket read: The WebSocket message exceeded the
//                    locally configured limit") and ends the connection.
//   close(), ~WsConn do not wait for the peer (the destructor joins the io
//                    thread, which never blocks).
// The bounds of what travels over the connection live with their owners:
// the synthesis handshake answers (kTTSHandshakeReadLimit, tts.h), the
// inflated payload (kMaxInflatedBytes, tts_frame.h), and quellet's stage
// bounds and collected audio (cmd/quellet/check.h).
// A header value holding CR, LF or NUL is refused by dial() before anything
// is sent. The socket has TCP_NODELAY set, so that small messages (each
// handshake step, the first audio chunk) are not held back waiting for the
// peer's delayed acknowledgement.
//
// Thread safety: one thread may send and another receive at the same time
// (concurrent sends, or concurrent receives, are serialised). close() is safe
// from any thread at any time, also while others wait in send or receive, and
// may be called repeatedly. The destructor closes and joins the io thread; no
// other call may be running then.
#pragma once

#include <atomic>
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
#include "internal/voice/connect_id.h"

namespace voice {

// Longest WebSocket message a connection accepts.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} * 1024 * 1024;
// Longest wait for one message, or for one send, once a connection is open,
// unless WsOptions::idleLimit says otherwise.
inline constexpr std::chrono::seconds kIdleLimit{30};
// Longest the opening handshake (the HTTP upgrade) may take.
inline constexpr std::chrono::seconds kOpeningHandshakeLimit{10};
// Longest the closing handshake may take once the peer's close frame is in.
inline constexpr std::chrono::seconds kCloseLimit{1};

// One injected connection fault: the call of kind `op` numbered `n` (from 0,
// counted on each connection) fails.
struct WsFault {
  enum class Op { Read, Write };
  Op op = Op::Read;
  std::uint64_t n = 0;
};

// Injected connection faults, for tests. Every connection dialled with the
// same injector counts its own send() and receive() calls from 0; the call
// that the fault names fails as a reset connection would: the socket is
// closed, so that everything pending or later fails too, and the call
// returns "websocket write: Connection reset by peer" (or "websocket read:
// ..."). Every connection that reaches that call fails there. Safe from any
// thread.
class WsFaultInjector {
 public:
  explicit WsFaultInjector(WsFault fault) : fault_(fault) {}

  // Whether the call of kind `op` numbered `k` on its connection is to fail;
  // counts a hit when it is.
  bool fires(WsFault::Op op, std::uint64_t k) {
    if (op != fault_.op || k != fault_.n) return false;
    hits_.fetch_add(1);
    return true;
  }
  // Calls failed so far.
  std::uint64_t hits() const { return hits_.load(); }

 private:
  const WsFault fault_;
  std::atomic<std::uint64_t> hits_{0};
};

// What a connection, and the session that dials it, take from their caller
// besides the address and the headers. The defaults are the production
// values; tests shorten the idle limit, inject faults or replace the random
// source of the connect ids.
struct WsOptions {
  // The idle limit of each send and of each receive without a deadline.
  std::chrono::milliseconds idleLimit = kIdleLimit;
  // None: no injected faults.
  std::shared_ptr<WsFaultInjector> faults;
  // The source of the connect ids (newConnectID); empty: the system's.
  RandomSource random;
};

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
                                                    const base::Context& ctx, const WsOptions& options = {});

  ~WsConn();  // NOLINT(bugprone-exception-escape): see the definition
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Sends one binary message and waits until it is written, fails, or the
  // idle limit passes (the connection is closed then).
  base::Status send(std::span<const std::uint8_t> bytes);

  // Receives the next message. With a deadline, a message not complete by
  // then fails with "read deadline exceeded"; without one, a message not
  // complete within the idle limit fails (see the top); the connection is
  // closed in both cases. A closing handshake from the peer is reported as
  // a read error.
  base::Result<WsMessage> receive(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Closes the TCP connection without a closing handshake; pending and later
  // operations fail. Idempotent.
  void close();

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voice
