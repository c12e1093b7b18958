/*
 * Drives real client connections against a TLS WebSocket server started on the loopback interface,
 * and checks what each call returns, the exact error texts and how long the waits last. The
 * fixture holds the server: a test starts it with its handlers, dials one of the handler paths,
 * then sends and receives on the connection while the handler plays the peer. The server has to
 * run before the fixture's dial, which takes the port from it. Some tests use a plain listening
 * socket or a second thread instead, to reach waits that a well-behaved peer would not cause. The
 * last test is a table over the URL parser and needs no network.
 */
#include "internal/voice/ws_transport.h"
#include "internal/voice/ws_url.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "tests/speech/speech_server.h"

namespace voice {
namespace {

using speechtest::CertKind;
using speechtest::ServerConn;
using speechtest::SpeechServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The length comes from the view, so no terminating NUL is included. Passing the temporary
// straight to send() works because send() waits for the write, and the temporary lives until the
// end of that statement.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Echoes every message back with its kind; "text:" asks for a text reply.
void echo(ServerConn& c) {
  while (auto m = c.next(30s)) {
    std::string_view s(reinterpret_cast<const char*>(m->data.data()), m->data.size());
    // substr clamps to the message's length, so a message shorter than the prefix simply compares
    // unequal: "ping" goes back as binary, while "text:hello" comes back as the text message
    // "hello".
    if (s.substr(0, 5) == "text:") {
      if (!c.sendText(s.substr(5))) return;
    } else if (!c.sendBinary(m->data)) {
      return;
    }
  }
}

// Closes the connection when a test leaves, before the threads that use it
// are joined.
struct CloseOnExit {
  // Held by reference, so the connection must outlive the guard. Locals are destroyed in reverse
  // order, so the guard has to be declared after the thread that it unblocks.
  WsConn& c;
  ~CloseOnExit() { c.close(); }
};

class WsTransportTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the test CA is set up before any connection
  // is dialled.
  static void SetUpTestSuite() { speechtest::trustTestCA(); }

  // Calling it again replaces the running server, which the certificate table relies on. The
  // assertion returns only from this function, not from the test that called it.
  void start(CertKind kind = CertKind::Localhost) {
    server_ = std::make_unique<SpeechServer>(kind);
    server_->handle("/echo", echo);
    server_->handle("/silent", [](ServerConn& c) { c.staySilent(); });
    ASSERT_TRUE(server_->start());
  }

  base::Result<std::unique_ptr<WsConn>> dial(std::string_view host, std::string_view path,
                                             const WsHeaders& headers = {}, const WsOptions& options = {}) {
    // The 20 s bound covers the dial alone; later sends and receives follow their own deadline or
    // the idle limit. The path may carry a query, since it is pasted in unchanged.
    return WsConn::dial(fmt::format("wss://{}:{}{}", host, server_->port(), path), headers,
                        base::Context::background().withTimeout(20s), options);
  }

  std::unique_ptr<SpeechServer> server_;
};

TEST_F(WsTransportTest, VerifiesCertificateChainAndHostName) {
  struct Case {
    CertKind cert;
    std::string host;
    long refusal;         // the store's error; X509_V_OK when the dial succeeds
    std::string because;  // what the line adds after the store's error
  };
  // The same name is tried with good and bad certificates, so a refusal can only come from the
  // certificate. Only the name mismatches add the trailing text, because there the chain itself is
  // valid.
  const Case cases[] = {
      {CertKind::Localhost, "127.0.0.1", X509_V_OK, ""},  // IP literal: no SNI, IP SAN checked
      {CertKind::Localhost, "localhost", X509_V_OK, ""},
      {CertKind::Untrusted, "127.0.0.1", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},  // a CA nobody trusts
      {CertKind::SelfSigned, "localhost", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ""},
      {CertKind::Expired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED, ""},
      {CertKind::NotYetValid, "127.0.0.1", X509_V_ERR_CERT_NOT_YET_VALID, ""},
      // Trusted CA, wrong name.
      {CertKind::OtherHost, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH, " (the certificate is not for \"127.0.0.1\")"},
      {CertKind::OtherHost, "localhost", X509_V_ERR_HOSTNAME_MISMATCH, " (the certificate is not for \"localhost\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("cert {} via {}", static_cast<int>(c.cert), c.host));
    start(c.cert);
    auto conn = dial(c.host, "/echo", {{"Authorization", "Bearer sk-secret-value"}});
    if (c.refusal == X509_V_OK) {
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE((*conn)->send(bytes("ping")));
      auto m = (*conn)->receive(Clock::now() + 10s);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->data, bytes("ping"));
    } else {
      ASSERT_FALSE(conn);
      // Comparing the whole message, not a part of it, also proves that the Authorization value
      // sent above does not leak into the error.
      EXPECT_EQ(conn.error().message(),
                fmt::format("tls handshake with {}:{}: certificate verify failed (SSL "
                            "routines): {}{}",
                            c.host, server_->port(), X509_verify_cert_error_string(c.refusal), c.because));
      // The certificate is refused during the TLS handshake, before the upgrade request that would
      // carry the headers.
      EXPECT_TRUE(server_->connections().empty()) << "no upgrade may happen";
    }
    // Overwriting the result destroys the connection, if there is one, so the client side is
    // closed and its io thread joined before the server stops.
    conn = base::fail("done");
    server_->stop();
  }
}

TEST_F(WsTransportTest, SendsHeadersAndReportsMessageKinds) {
  start();
  auto conn = dial("localhost", "/echo?x=1", {{"Authorization", "Bearer k"}, {"X-Api-Resource-Id", "res-1"}});
  ASSERT_TRUE(conn) << conn.error().message();
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  // The query belongs to the request target but not to the path that selects the handler.
  EXPECT_EQ(rec->path(), "/echo");
  EXPECT_EQ(rec->header("authorization"), "Bearer k");
  EXPECT_EQ(rec->header("X-Api-Resource-Id"), "res-1");
  EXPECT_EQ(rec->header("Host"), fmt::format("localhost:{}", server_->port()));
  // The client offers no subprotocol and no extension such as per-message compression.
  EXPECT_EQ(rec->header("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(rec->header("Sec-WebSocket-Extensions"), "");

  // Zero bytes at both ends and 0xFF, which is never valid in UTF-8, show that the payload is
  // neither cut at a NUL nor treated as text.
  const std::vector<std::uint8_t> binary = {0x00, 0xFF, 0x11, 0x00};
  ASSERT_TRUE((*conn)->send(binary));
  ASSERT_TRUE((*conn)->send(bytes("text:hello")));
  // Both messages were sent before the first receive; the echo handler answers one at a time, so
  // the replies arrive in the order of the sends.
  auto a = (*conn)->receive();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->binary);
  EXPECT_EQ(a->data, binary);
  auto b = (*conn)->receive();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->binary);
  EXPECT_EQ(b->data, bytes("hello"));
  // Everything the client sends goes out as binary messages.
  ASSERT_TRUE(rec->waitFrames(2, 5s));
  for (const auto& f : rec->frames()) EXPECT_TRUE(f.binary);
}

TEST_F(WsTransportTest, DialFailures) {
  start();
  auto notFound = dial("127.0.0.1", "/nowhere", {{"Authorization", "Bearer sk-top"}});
  ASSERT_FALSE(notFound);
  EXPECT_NE(notFound.error().message().find("HTTP 404"), std::string::npos) << notFound.error().message();
  EXPECT_EQ(notFound.error().message().find("sk-top"), std::string::npos);

  // The context has no deadline, which is fine here: the scheme is refused before any connection
  // attempt.
  auto plain = WsConn::dial("ws://127.0.0.1:1/x", {}, base::Context::background());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message().find("only wss"), std::string::npos);

  // The URL is valid and its server is running, so the cancelled context is the only reason left
  // for the dial to fail.
  base::Context cancelled = base::Context::background().withCancel();
  cancelled.cancel();
  auto c = WsConn::dial(fmt::format("wss://{}/echo", server_->hostPort()), {}, cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::errCanceled())) << c.error().message();
}

TEST_F(WsTransportTest, DeadlineBoundsTLSHandshakeWithSilentPeer) {
  // A listener that never accepts: TCP connects (backlog), TLS never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation, so bind picks a free one and getsockname reads it
  // back for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto began = Clock::now();
  auto c = WsConn::dial(fmt::format("wss://127.0.0.1:{}/x", ntohs(addr.sin_port)), {},
                        base::Context::background().withTimeout(300ms));
  const auto took = Clock::now() - began;
  ::close(fd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::errDeadlineExceeded())) << c.error().message();
  EXPECT_LT(took, 5s);
}

TEST_F(WsTransportTest, ReceiveDeadlineClosesTheConnection) {
  start();
  auto conn = dial("127.0.0.1", "/silent");
  ASSERT_TRUE(conn) << conn.error().message();
  auto m = (*conn)->receive(Clock::now() + 200ms);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("read deadline exceeded"), std::string::npos);
  // The connection object is still alive at this point, so the server can only see the socket go
  // because receive() closed it, not because of the destructor.
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->waitGone(10s)) << "the transport closes the socket when the deadline passes";
}

TEST_F(WsTransportTest, CloseEndsAPendingReceiveFromAnotherThread) {
  start();
  auto conn = dial("127.0.0.1", "/silent");
  ASSERT_TRUE(conn) << conn.error().message();
  WsConn& c = **conn;
  std::optional<base::Result<WsMessage>> got;
  std::thread reader([&] { got = c.receive(); });
  // Gives the reader time to block in receive(). If it is late, the outcome is the same, since a
  // receive made after close() fails too.
  std::this_thread::sleep_for(100ms);
  c.close();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  c.close();  // idempotent
  EXPECT_FALSE(c.send(bytes("late")));
  EXPECT_FALSE(c.receive());
}

TEST_F(WsTransportTest, OneWriterAndOneReaderAtOnce) {
  start();
  auto conn = dial("127.0.0.1", "/echo");
  ASSERT_TRUE(conn) << conn.error().message();
  WsConn& c = **conn;
  constexpr int kCount = 300;
  std::jthread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      // Sizes run from 1000 to 1299 and the fill byte is the index modulo 256: message 299 has
      // 1299 bytes of value 43. Bytes repeat after 256 messages but sizes do not, so a lost or
      // reordered message is noticed.
      std::vector<std::uint8_t> msg(1000 + i, static_cast<std::uint8_t>(i));
      if (!c.send(msg)) return;
    }
  });
  // A failed assertion below leaves early: closing first ends a blocked send,
  // so the writer's join cannot hang.
  CloseOnExit closeFirst{c};
  int got = 0;
  for (; got < kCount; ++got) {
    auto m = c.receive(Clock::now() + 30s);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->data.size(), static_cast<std::size_t>(1000 + got));
    ASSERT_EQ(m->data.front(), static_cast<std::uint8_t>(got));
  }
  // Joins before the guard closes the connection, so the last send can complete normally.
  writer.join();
}

TEST_F(WsTransportTest, HeaderValueWithCRLFOrNULIsRefusedBeforeAnythingIsSent) {
  start();
  // The explicit length keeps the NUL inside the last value; built from the literal alone, the
  // string would end at "a".
  const std::string bad[] = {"a\r\nX-Injected: 1", "a\n", "a\rb", std::string("a\0b", 3)};
  for (const std::string& v : bad) {
    SCOPED_TRACE(v.size());
    // The bad value comes second, after a valid header, so every header has to be checked before
    // the first byte goes out.
    auto c = dial("127.0.0.1", "/echo", {{"X-Api-Resource-Id", "ok"}, {"Authorization", v}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "websocket: header Authorization holds a CR, LF or NUL; nothing was sent");
  }
  // Counted after all four refusals: not even a TCP connection reached the server.
  EXPECT_EQ(server_->accepted(), 0u);
}

// The idle limit, shortened for the test, ends a receive from a silent peer
// and a send to a peer that stopped reading; the calls after it say why.
TEST_F(WsTransportTest, IdleLimitEndsReadsAndSendsThePeerHoldsUp) {
  server_ = std::make_unique<SpeechServer>();
  server_->handle("/silent", [](ServerConn& c) { c.staySilent(); });
  server_->handle("/deaf", [](ServerConn& c) {
    c.holdReads();
    c.next(30s);  // the first message is the last one read
    c.staySilent();
  });
  ASSERT_TRUE(server_->start());
  const WsOptions shortIdle{.idleLimit = 500ms};

  auto quiet = dial("127.0.0.1", "/silent", {}, shortIdle);
  ASSERT_TRUE(quiet) << quiet.error().message();
  auto began = Clock::now();
  auto m = (*quiet)->receive();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "websocket read: idle limit: nothing received in 0.5 s");
  // The lower bound shows that the call really waited for the limit instead of failing at once; it
  // leaves 50 ms of tolerance below the 500 ms.
  EXPECT_GE(Clock::now() - began, 450ms);
  EXPECT_LT(Clock::now() - began, 10s);
  // The first failure closed the connection and its reason is kept, so this send reports the
  // read's cause under its own "websocket write" prefix.
  auto after = (*quiet)->send(bytes("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "websocket write: idle limit: nothing received in 0.5 s");

  auto deaf = dial("127.0.0.1", "/deaf", {}, shortIdle);
  ASSERT_TRUE(deaf) << deaf.error().message();
  const std::vector<std::uint8_t> big(1 << 20, 0x41);
  began = Clock::now();
  base::Status st;
  // Each message is 1 MiB, so up to 1000 MiB are offered, far more than the socket buffers take.
  // The early sends succeed into those buffers, and the loop stops at the first one that fails.
  for (int i = 0; i < 1000 && st; ++i) st = (*deaf)->send(big);  // fills the socket buffers, then waits
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "websocket write: idle limit: a write did not complete in 0.5 s");
  EXPECT_LT(Clock::now() - began, 20s);
}

// A peer that sends a close frame and then neither reads nor closes TLS:
// the read still ends within about kCloseLimit.
TEST_F(WsTransportTest, CloseFrameEndsTheReadWhateverThePeerDoesNext) {
  server_ = std::make_unique<SpeechServer>();
  server_->handle("/close", [](ServerConn& c) {
    c.holdReads();
    // Waiting for one message puts the close frame after the client's send, so that send cannot
    // fail because of it.
    if (!c.next(30s)) return;
    c.sendCloseWithoutTeardown();
    c.staySilent();
  });
  ASSERT_TRUE(server_->start());
  auto conn = dial("127.0.0.1", "/close");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->send(bytes("hello")));
  const auto began = Clock::now();
  auto m = (*conn)->receive();
  const auto took = Clock::now() - began;
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "websocket read: closed by peer (code 1000 \"\")");
  // The receive has no deadline, so without the close limit it could last for the 30 s idle limit.
  // Ending within 3 s shows that the shorter bound applied.
  EXPECT_LT(took, kCloseLimit + 2s);
}

// The address read from a URL, and each refusal, before anything is dialled.
TEST(ParseWsURL, HostPortAndPathOrTheRefusal) {
  struct Case {
    const char* url;
    WsTarget want;      // when ok
    std::string error;  // else
  };
  const Case cases[] = {
      {"wss://example.com", {"example.com", "443", "example.com", "/"}, ""},
      {"wss://example.com:8443/api/v3/tts?x=1", {"example.com", "8443", "example.com:8443", "/api/v3/tts?x=1"}, ""},
      {"wss://h?x=1", {"h", "443", "h", "/?x=1"}, ""},
      {"wss://[::1]:9/p", {"::1", "9", "[::1]:9", "/p"}, ""},
      {"wss://[::1]", {"::1", "443", "[::1]", "/"}, ""},
      {"ws://example.com/", {}, "websocket: unsupported URL ws://example.com/ (only wss)"},
      {"wss://[::1/p", {}, "websocket: bad host in URL"},
      {"wss://[::1]x/p", {}, "websocket: bad host in URL"},
      {"wss:///p", {}, "websocket: missing host in URL"},
      {"wss://:443/p", {}, "websocket: missing host in URL"},
      {"wss://h:44x3/p", {}, "websocket: bad port in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseWsURL(c.url);
    // An empty error marks a case that must parse; for the others the want field stays at its
    // defaults and is not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->hostPort, c.want.hostPort);
    EXPECT_EQ(got->path, c.want.path);
  }
}

}  // namespace
}  // namespace voice
