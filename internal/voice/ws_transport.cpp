#include "internal/voice/ws_transport.h"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/thread_annotations.h"
#include "internal/voice/tls_stream.h"
#include "internal/voice/ws_url.h"

namespace voice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// "30 s", "1.5 s": a limit as the error texts name it.
std::string limitText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// A header value (or name) that would end its line early or cut the request.
bool breaksHeaderLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WsConn::Impl {
  // Without permessage-deflate support (the connection never offers it),
  // which keeps its code out of every read and write.
  using Stream = websocket::stream<BoundedTls, false>;

  explicit Impl(WsOptions o) : options(std::move(o)) {}

  const WsOptions options;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(ioc)};
  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver{strand};
  std::optional<Stream> ws;  // made once the TLS context is set up
  std::thread io;
  std::atomic<bool> closed{false};
  base::Mutex sendMu;                           // one write outstanding at a time
  base::Mutex recvMu;                           // one read outstanding at a time
  std::uint64_t writes GUARDED_BY(sendMu) = 0;  // counted for options.faults only
  std::uint64_t reads GUARDED_BY(recvMu) = 0;   // counted for options.faults only
  // Ends a closing handshake that the peer started and does not finish:
  // armed on the strand when its close frame arrives, it closes the socket.
  asio::steady_timer closeTimer{strand};
  bool peerClosed = false;  // strand only: the peer's close frame has arrived
  // Why the transport gave the connection up (an idle limit passed), for the
  // operations that fail because of it; empty otherwise.
  base::Mutex failMu;
  std::string failure GUARDED_BY(failMu);

  void giveUp(std::string why) EXCLUDES(failMu) {
    {
      base::MutexLock lock(failMu);
      if (failure.empty()) failure = std::move(why);
    }
    close();
  }

  // Whether options.faults fails this call of kind `op`, whose number on
  // this connection is `count` (then counted up).
  bool faultFires(WsFault::Op op, std::uint64_t& count) {
    if (!options.faults) return false;
    return options.faults->fires(op, count++);
  }

  // The error text of a failed read or write ("websocket read", ...): the
  // reason the transport gave up, when it did, else the operation's own.
  std::string errorText(std::string_view op, const error_code& ec) EXCLUDES(failMu) {
    base::MutexLock lock(failMu);
    if (!failure.empty()) return fmt::format("{}: {}", op, failure);
    return fmt::format("{}: {}", op, ec.message());
  }

  void startIO() {
    io = std::thread([this] { ioc.run(); });
  }

  // Posts the close of the TCP socket (and of a pending name lookup) to the
  // strand. Pending operations then complete with an error.
  void close() {
    if (closed.exchange(true)) return;
    asio::post(strand, [this] {
      resolver.cancel();
      if (ws) beast::get_lowest_layer(*ws).close();
    });
  }

  // Starts `op` on the strand and waits for its completion, or for `ctx` to
  // end, in which case the connection is closed and the operation's abort
  // awaited. Returns the operation's error code and whether ctx ended it.
  template <class Start>
  std::pair<error_code, bool> await(const base::Context& ctx, Start start) {
    base::Context wake = ctx.withCancel();
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> fut = done->get_future();
    asio::post(strand, [start = std::move(start), done, wake]() mutable {
      start([done, wake](error_code ec) {
        done->set_value(ec);
        wake.cancel();
      });
    });
    bool ended = false;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      wake.waitUntil(Clock::now() + std::chrono::hours(1));
      if (ctx.done() && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ended = true;
        close();
        fut.wait();
      }
    }
    return {fut.get(), ended || ctx.done()};
  }
};

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// post throws only when out of memory and join only on misuse; ending the
// process then is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
WsConn::~WsConn() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.io.joinable()) {
    // Nobody waits on this connection any more: close the socket and stop
    // the loop, dropping whatever is still pending (for example the opening
    // handshake's timer after a refused upgrade).
    asio::post(im.strand, [&im] {
      im.resolver.cancel();
      if (im.ws) beast::get_lowest_layer(*im.ws).close();
      im.ioc.stop();
    });
    im.io.join();
  }
}

namespace {

using Impl = WsConn::Impl;

// The error of a dial stage that the context ended.
base::Error ctxFailure(const base::Context& ctx, std::string_view stage, const WsTarget& t) {
  return base::Error::wrap(fmt::format("{} {}: ", stage, t.hostPort), ctx.err().value_or(base::errCanceled()));
}

// Nothing goes on the wire with a header that would split the request.
base::Status checkHeaders(const WsHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (breaksHeaderLine(name) || breaksHeaderLine(value)) {
      return base::fail(fmt::format("websocket: header {} holds a CR, LF or NUL; nothing was sent",
                                    breaksHeaderLine(name) ? base::quote(name) : name));
    }
  }
  return {};
}

// Before the io thread runs: the trust store, peer and host-name
// verification, SNI; then the stream.
base::Status setUpTls(Impl& im, const WsTarget& t) {
  error_code ec;
  im.tls.set_default_verify_paths(ec);
  if (ec) return base::fail(fmt::format("tls: loading the trust store: {}", ec.message()));
  im.tls.set_verify_mode(ssl::verify_peer);
  im.ws.emplace(im.strand, im.tls);
  Impl::Stream& ws = *im.ws;
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  // The name is checked by the certificate verification itself, so that a
  // mismatch is the store's error (X509_V_ERR_HOSTNAME_MISMATCH or
  // X509_V_ERR_IP_ADDRESS_MISMATCH) like every other refusal.
  SSL* native = ws.next_layer().native_handle();
  if (isIPLiteral(t.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str()) != 1) {
      return base::fail(fmt::format("tls: cannot set the address to verify {}", t.host));
    }
  } else if (SSL_set1_host(native, t.host.c_str()) != 1 || !SSL_set_tlsext_host_name(native, t.host.c_str())) {
    return base::fail(fmt::format("tls: cannot set server name {}", t.host));
  }
  return {};
}

// On the strand: bounds the TCP connect and the TLS handshake by the
// context's deadline.
void armDeadline(Impl::Stream& ws, const base::Context& ctx) {
  if (auto d = ctx.deadline()) {
    auto left = *d - Clock::now();
    beast::get_lowest_layer(ws).expires_after(left > Clock::duration::zero() ? left : Clock::duration(1));
  }
}

// Steps 1 and 2: name lookup and TCP connect.
base::Status connectTCP(Impl& im, const WsTarget& t, const base::Context& ctx) {
  auto endpoints = std::make_shared<tcp::resolver::results_type>();
  auto [rec, rctx] = im.await(ctx, [&im, &t, endpoints](auto complete) {
    im.resolver.async_resolve(t.host, t.port, [endpoints, complete](error_code e, tcp::resolver::results_type r) {
      *endpoints = std::move(r);
      complete(e);
    });
  });
  if (rctx) return base::fail(ctxFailure(ctx, "dial", t));
  if (rec) return base::fail(fmt::format("dial {}: lookup: {}", t.hostPort, rec.message()));

  Impl::Stream& ws = *im.ws;
  auto [cec, cctx] = im.await(ctx, [&ws, &ctx, endpoints](auto complete) {
    armDeadline(ws, ctx);
    beast::get_lowest_layer(ws).async_connect(*endpoints, [&ws, complete](error_code e, const tcp::endpoint&) {
      // Small frames (the first audio chunk, each handshake step) go out at
      // once instead of waiting for the peer's delayed acknowledgement.
      error_code ignored;
      if (!e) beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
      complete(e);
    });
  });
  if (cctx) return base::fail(ctxFailure(ctx, "dial", t));
  if (cec) return base::fail(fmt::format("dial {}: {}", t.hostPort, cec.message()));
  return {};
}

// Why verification refused the certificate: the store's error as OpenSSL
// words it, and for a name that did not match, the name; empty when the
// certificate was not the reason.
std::string verifyReason(long result, const WsTarget& t) {
  if (result == X509_V_OK) return "";
  std::string why = X509_verify_cert_error_string(result);
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    why += fmt::format(" (the certificate is not for {})", base::quote(t.host));
  }
  return why;
}

// Step 3: the TLS handshake, then no more timers on the stream. A refused
// certificate says why (verifyReason).
base::Status handshakeTLS(Impl& im, const WsTarget& t, const base::Context& ctx) {
  Impl::Stream& ws = *im.ws;
  auto verify = std::make_shared<long>(X509_V_OK);
  auto [tec, tctx] = im.await(ctx, [&ws, &ctx, verify](auto complete) {
    armDeadline(ws, ctx);
    ws.next_layer().async_handshake(ssl::stream_base::client, [&ws, complete, verify](error_code e) {
      beast::get_lowest_layer(ws).expires_never();
      if (e) *verify = SSL_get_verify_result(ws.next_layer().native_handle());
      complete(e);
    });
  });
  if (tctx) return base::fail(ctxFailure(ctx, "tls handshake with", t));
  if (tec) {
    const std::string why = verifyReason(*verify, t);
    return base::fail(
        fmt::format("tls handshake with {}: {}{}", t.hostPort, tec.message(), why.empty() ? "" : ": " + why));
  }
  return {};
}

// On the strand, before the opening handshake: its 10-second limit, the
// message size limit, the closing-handshake bound and the extra headers.
void configureStream(Impl& im, const WsHeaders& headers) {
  Impl::Stream& ws = *im.ws;
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = kOpeningHandshakeLimit;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.read_message_max(kMaxMessageBytes);
  // The peer's close frame starts the closing-handshake bound (this runs on
  // the strand, inside the read that received the frame).
  ws.control_callback([&im](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close || im.peerClosed) return;
    im.peerClosed = true;
    im.closeTimer.expires_after(kCloseLimit);
    im.closeTimer.async_wait([&im](error_code e) {
      if (!e && im.ws) beast::get_lowest_layer(*im.ws).close();
    });
  });
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// Step 4: the opening handshake; every message after it is binary.
base::Status handshakeWebSocket(Impl& im, const WsTarget& t, const WsHeaders& headers, const base::Context& ctx) {
  auto response = std::make_shared<websocket::response_type>();
  auto [hec, hctx] = im.await(ctx, [&im, &t, &headers, response](auto complete) {
    configureStream(im, headers);
    im.ws->async_handshake(*response, t.hostPort, t.path, [&im, complete](error_code e) {
      if (!e) im.ws->binary(true);
      complete(e);
    });
  });
  if (hctx) return base::fail(ctxFailure(ctx, "websocket handshake with", t));
  if (hec == websocket::error::upgrade_declined) {
    return base::fail(
        fmt::format("websocket handshake with {}: declined (HTTP {})", t.hostPort, response->result_int()));
  }
  if (hec) return base::fail(fmt::format("websocket handshake with {}: {}", t.hostPort, hec.message()));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> WsConn::dial(std::string_view url, const WsHeaders& headers,
                                                   const base::Context& ctx, const WsOptions& options) {
  auto target = parseWsURL(url);
  if (!target) return base::fail(target.error());
  const WsTarget t = std::move(*target);
  if (auto ok = checkHeaders(headers); !ok) return base::fail(ok.error());

  // The connection owns the io thread from here on, so every failure below
  // closes and joins it through the destructor.
  std::unique_ptr<WsConn> conn(new WsConn(std::make_unique<Impl>(options)));
  Impl& im = *conn->impl_;
  if (auto ok = setUpTls(im, t); !ok) return base::fail(ok.error());
  im.startIO();
  if (ctx.done()) return base::fail(ctxFailure(ctx, "dial", t));
  if (auto ok = connectTCP(im, t, ctx); !ok) return base::fail(ok.error());
  if (auto ok = handshakeTLS(im, t, ctx); !ok) return base::fail(ok.error());
  if (auto ok = handshakeWebSocket(im, t, headers, ctx); !ok) return base::fail(ok.error());
  return conn;
}

base::Status WsConn::send(std::span<const std::uint8_t> bytes) {
  Impl& im = *impl_;
  base::MutexLock lock(im.sendMu);
  if (im.faultFires(WsFault::Op::Write, im.writes)) {
    im.close();
    return base::fail(fmt::format("websocket write: {}", error_code(asio::error::connection_reset).message()));
  }
  std::promise<error_code> done;
  std::future<error_code> fut = done.get_future();
  asio::post(im.strand, [&im, bytes, &done] {
    im.ws->async_write(asio::buffer(bytes.data(), bytes.size()),
                       [&done](error_code ec, std::size_t) { done.set_value(ec); });
  });
  const auto limit = im.options.idleLimit;
  if (fut.wait_for(limit) != std::future_status::ready) {
    im.giveUp(fmt::format("idle limit: a write did not complete in {}", limitText(limit)));
    fut.wait();
  }
  error_code ec = fut.get();
  if (ec) return base::fail(im.errorText("websocket write", ec));
  return {};
}

namespace {

// One read on the strand and what the caller needs of it afterwards.
struct PendingRead {
  beast::flat_buffer buffer;
  bool binary = true;
  bool peerClosed = false;
  websocket::close_reason reason;
  std::uint64_t bytesAtStart = 0;  // bytesIn when the read started (strand)
  std::promise<error_code> done;

  // The message read, once the read has succeeded.
  WsMessage message() const {
    WsMessage m;
    auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.data.assign(p, p + data.size());
    m.binary = binary;
    return m;
  }
};

// Bytes the TLS layer has taken from the network so far; strand only.
std::uint64_t bytesIn(Impl& im) { return BIO_number_read(SSL_get_rbio(im.ws->next_layer().native_handle())); }

// Posts the read of the next message to the strand.
void startRead(Impl& im, const std::shared_ptr<PendingRead>& r) {
  asio::post(im.strand, [&im, r] {
    r->bytesAtStart = bytesIn(im);
    im.ws->async_read(r->buffer, [&im, r](error_code ec, std::size_t) {
      r->binary = im.ws->got_binary();
      r->peerClosed = im.peerClosed;
      if (ec == websocket::error::closed || im.peerClosed) r->reason = im.ws->reason();
      r->done.set_value(ec);
    });
  });
}

// The error of a failed read.
base::Error readError(Impl& im, const PendingRead& r, const error_code& ec) {
  // A close frame ends the read as "closed by peer", also when the closing
  // handshake was cut short by its bound.
  if (ec == websocket::error::closed || r.peerClosed) {
    return base::Error(fmt::format("websocket read: closed by peer (code {} {})", static_cast<unsigned>(r.reason.code),
                                   base::quote(std::string_view(r.reason.reason.data(), r.reason.reason.size()))));
  }
  return base::Error(im.errorText("websocket read", ec));
}

}  // namespace

base::Result<WsMessage> WsConn::receive(std::optional<Clock::time_point> deadline) {
  Impl& im = *impl_;
  base::MutexLock lock(im.recvMu);
  if (im.faultFires(WsFault::Op::Read, im.reads)) {
    im.close();
    return base::fail(fmt::format("websocket read: {}", error_code(asio::error::connection_reset).message()));
  }
  auto r = std::make_shared<PendingRead>();
  std::future<error_code> fut = r->done.get_future();
  startRead(im, r);
  if (deadline && fut.wait_until(*deadline) != std::future_status::ready) {
    im.close();
    fut.wait();
    return base::fail("websocket read: read deadline exceeded");
  }
  if (!deadline) {
    const auto limit = im.options.idleLimit;
    if (fut.wait_for(limit) != std::future_status::ready) {
      // Asked on the strand, which never blocks: did any byte come while
      // the message did not?
      std::promise<bool> trickled;
      asio::post(im.strand, [&im, &r, &trickled] { trickled.set_value(bytesIn(im) != r->bytesAtStart); });
      const bool some = trickled.get_future().get();
      im.giveUp(fmt::format("idle limit: {} in {}", some ? "no whole message" : "nothing received", limitText(limit)));
      fut.wait();
    }
  }
  if (error_code ec = fut.get()) return base::fail(readError(im, *r, ec));
  return r->message();
}

void WsConn::close() { impl_->close(); }

}  // namespace voice
