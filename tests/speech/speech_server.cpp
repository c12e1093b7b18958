#include "tests/speech/speech_server.h"

#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace speechtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// ---- the TLS layer under the WebSocket stream ----
//
// The WebSocket, HTTP and write operations take the stream beneath them as a
// template parameter, and each of them instantiates that stream's read,
// write and shutdown operations again, with its own completion handler. Over
// TLS on a timed socket that is most of what this file costs to compile.
// TlsLayer stands between: it takes any completion handler as one
// type-erased handler, so that the TLS operations exist once each (in
// TlsLayer's four members below), whatever runs above.

namespace {

// A move-only completion handler of signature void(Args...): what the
// operations above hand down (they cannot be copied), behind one type.
template <class Signature>
class UniqueHandler;

template <class... Args>
class UniqueHandler<void(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueHandler>>>
  explicit UniqueHandler(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  // Called once; the handler is released before it runs, as a completion
  // handler's storage must be.
  void operator()(Args... args) {
    std::unique_ptr<Base> impl = std::move(impl_);
    impl->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F g) : f(std::move(g)) {}
    void call(Args... args) override { std::move(f)(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

using IoHandler = UniqueHandler<void(error_code, std::size_t)>;
using DoneHandler = UniqueHandler<void(error_code)>;

// The first non-empty buffer of a sequence: all that one TLS read fills,
// whatever else the sequence holds.
template <class Sequence>
asio::mutable_buffer firstBuffer(const Sequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

// The server's end of one TLS connection, on a socket whose executor is a
// strand of its own. Used on that strand only.
class TlsLayer {
 public:
  using executor_type = asio::any_io_executor;

  TlsLayer(tcp::socket socket, ssl::context& tls) : tls_(beast::tcp_stream(std::move(socket)), tls) {}

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  // The timed socket beneath (set-up time limit, close).
  beast::tcp_stream& socket() { return tls_.next_layer(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    readSome(firstBuffer(buffers), IoHandler(std::forward<Handler>(handler)));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    writeSome(gather(buffers), IoHandler(std::forward<Handler>(handler)));
  }

  void handshake(DoneHandler done) { tls_.async_handshake(ssl::stream_base::server, std::move(done)); }

  // The WebSocket closing handshake's teardown: TLS close_notify, then the
  // socket's own teardown.
  template <class Handler>
  friend void async_teardown(beast::role_type role, TlsLayer& s, Handler&& handler) {
    s.teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  // What the WebSocket layer calls when its handshake time limit passes.
  friend void beast_close_socket(TlsLayer& s) { s.socket().close(); }

 private:
  void readSome(asio::mutable_buffer b, IoHandler done) { tls_.async_read_some(b, std::move(done)); }
  void writeSome(asio::const_buffer b, IoHandler done) { tls_.async_write_some(b, std::move(done)); }
  void teardown(beast::role_type role, DoneHandler done) {
    using beast::websocket::async_teardown;
    async_teardown(role, tls_, std::move(done));
  }

  // What one TLS write sends, as the TLS layer picks it itself: the first
  // non-empty buffer when it is the last one or fills gathered_, else as
  // many leading bytes as gathered_ holds (a frame's header and its payload
  // in one record). gathered_ stays untouched until the write completes:
  // one write runs at a time.
  template <class ConstBuffers>
  asio::const_buffer gather(const ConstBuffers& buffers) {
    std::size_t used = 0;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && used < gathered_.size();) {
      const asio::const_buffer b(*it);
      ++it;
      if (b.size() == 0) continue;
      if (used == 0 && (it == end || b.size() >= gathered_.size())) return b;
      used += asio::buffer_copy(asio::buffer(gathered_.data() + used, gathered_.size() - used), b);
    }
    return {gathered_.data(), used};
  }

  ssl::stream<beast::tcp_stream> tls_;
  std::array<std::uint8_t, 8192> gathered_{};
};

}  // namespace

// ---- ConnRecord ----

std::string ConnRecord::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers_) {
    if (lower(k) == want) return v;
  }
  return "";
}

std::vector<Received> ConnRecord::frames() const {
  base::MutexLock lock(mu_);
  return frames_;
}

bool ConnRecord::waitFrames(std::size_t n, Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (frames_.size() < n) {
    if (!cv_.waitUntil(mu_, until)) return frames_.size() >= n;
  }
  return true;
}

bool ConnRecord::gone() const {
  base::MutexLock lock(mu_);
  return gone_;
}

bool ConnRecord::waitGone(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!gone_) {
    if (!cv_.waitUntil(mu_, until)) return gone_;
  }
  return true;
}

void ConnRecord::add(Received r) {
  base::MutexLock lock(mu_);
  frames_.push_back(std::move(r));
  cv_.notifyAll();
}

void ConnRecord::markGone() {
  base::MutexLock lock(mu_);
  gone_ = true;
  cv_.notifyAll();
}

// ---- one connection ----

namespace {

constexpr auto kSetupTimeout = std::chrono::seconds(10);

class Session : public ServerConn, public std::enable_shared_from_this<Session> {
 public:
  using Stream = websocket::stream<TlsLayer>;

  // The socket's executor is a strand of its own.
  Session(tcp::socket socket, ssl::context& tls) : ws_(std::move(socket), tls) {}

  // Set up by the server once the upgrade is accepted.
  void setRecord(std::shared_ptr<ConnRecord> rec) { rec_ = std::move(rec); }
  Stream& ws() { return ws_; }

  std::shared_ptr<const ConnRecord> record() const override { return rec_; }

  // Starts the read loop that records and queues every message (io thread).
  void startReading() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  std::optional<Received> next(Clock::duration timeout) override {
    const auto until = Clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (inbox_.empty() && !ended_) {
      if (!cv_.waitUntil(mu_, until)) break;
    }
    if (inbox_.empty()) return std::nullopt;
    Received r = std::move(inbox_.front());
    inbox_.pop_front();
    return r;
  }

  bool sendBinary(std::span<const std::uint8_t> data) override { return write(data, true); }
  bool sendText(std::string_view text) override {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
  }

  bool sendClose() override {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), done] {
      self->ws_.async_close(websocket::close_code::normal, [done](error_code ec) { done->set_value(ec); });
    });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      drop();
      fut.wait();
      return false;
    }
    return !fut.get();
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ws_.next_layer().socket().close(); });
    base::MutexLock lock(mu_);
    ended_ = true;
    cv_.notifyAll();
  }

  void holdReads() override {
    base::MutexLock lock(mu_);
    hold_ = true;
  }

  bool sendCloseWithoutTeardown() override {
    // Server frames are not masked: FIN + close opcode, 2 bytes, code 1000.
    static const std::uint8_t kCloseFrame[] = {0x88, 0x02, 0x03, 0xE8};
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), done] {
      asio::async_write(self->ws_.next_layer(), asio::buffer(kCloseFrame), [self, done](error_code ec, std::size_t) {
        done->set_value(ec);
        if (!ec) self->drainRaw();
      });
    });
    return !fut.get();
  }

  bool sendRaw(std::span<const std::uint8_t> bytes) override {
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), bytes, done] {
      asio::async_write(self->ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                        [done](error_code ec, std::size_t) { done->set_value(ec); });
    });
    return !fut.get();
  }

  void staySilent(Clock::duration limit) override {
    {
      const auto until = Clock::now() + limit;
      base::MutexLock lock(mu_);
      while (!ended_) {
        if (!cv_.waitUntil(mu_, until)) break;
      }
    }
    drop();
  }

  bool gone() const override {
    base::MutexLock lock(mu_);
    return ended_;
  }

 private:
  void onRead(error_code ec) {
    if (ec) {
      {
        base::MutexLock lock(mu_);
        ended_ = true;
        cv_.notifyAll();
      }
      if (rec_) rec_->markGone();
      ws_.next_layer().socket().close();
      return;
    }
    auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Received r{Bytes(p, p + data.size()), ws_.got_binary(), Clock::now()};
    buffer_.consume(buffer_.size());
    rec_->add(r);
    bool more = true;
    {
      // Decided with the message queued, under the same lock: a handler
      // that calls holdReads() after taking this message lets the next one
      // be read still.
      base::MutexLock lock(mu_);
      inbox_.push_back(std::move(r));
      more = !hold_;
      cv_.notifyAll();
    }
    if (more) startReading();
  }

  // Reads TLS records and drops them; stops at the client's TLS close or
  // any error, and leaves the connection open (io thread).
  void drainRaw() {
    ws_.next_layer().async_read_some(asio::buffer(raw_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->drainRaw();
    });
  }

  // One message at a time: the strand sees each write's binary() and its
  // async_write together.
  bool write(std::span<const std::uint8_t> data, bool binary) EXCLUDES(writeMu_) {
    base::MutexLock wlock(writeMu_);
    auto done = std::make_shared<std::promise<error_code>>();
    auto fut = done->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), data, binary, done] {
      self->ws_.binary(binary);
      self->ws_.async_write(asio::buffer(data.data(), data.size()),
                            [done](error_code ec, std::size_t) { done->set_value(ec); });
    });
    return !fut.get();
  }

  Stream ws_;
  beast::flat_buffer buffer_;
  std::array<std::uint8_t, 4096> raw_{};
  std::shared_ptr<ConnRecord> rec_;
  base::Mutex writeMu_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = false;
  std::deque<Received> inbox_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace

// ---- the server ----

struct SpeechServer::Impl {
  CertKind certKind;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  std::thread io;
  std::map<std::string, Handler> handlers;
  std::uint16_t port = 0;

  mutable base::Mutex mu;
  mutable base::CondVar cv;
  std::vector<std::shared_ptr<ConnRecord>> records GUARDED_BY(mu);
  std::vector<std::weak_ptr<Session>> sessions GUARDED_BY(mu);
  std::vector<std::thread> handlerThreads GUARDED_BY(mu);
  std::size_t acceptedCount GUARDED_BY(mu) = 0;
  std::string lastText GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool started = false;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec) return;  // acceptor closed
      auto s = std::make_shared<Session>(std::move(socket), tls);
      {
        base::MutexLock lock(mu);
        ++acceptedCount;
        if (stopping) return;
        sessions.push_back(s);
      }
      asio::dispatch(s->ws().get_executor(), [this, s] { handshake(s); });
      accept();
    });
  }

  void handshake(const std::shared_ptr<Session>& s) {
    s->ws().next_layer().socket().expires_after(kSetupTimeout);
    s->ws().next_layer().handshake(DoneHandler([this, s](error_code ec) {
      if (ec) {
        s->ws().next_layer().socket().close();
        return;
      }
      readRequest(s);
    }));
  }

  void readRequest(const std::shared_ptr<Session>& s) {
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(s->ws().next_layer(), *buf, *req, [this, s, buf, req](error_code ec, std::size_t) {
      s->ws().next_layer().socket().expires_never();
      if (ec) {
        s->ws().next_layer().socket().close();
        return;
      }
      route(s, req);
    });
  }

  void route(const std::shared_ptr<Session>& s, const std::shared_ptr<http::request<http::string_body>>& req) {
    std::string target(req->target());
    std::string path = target.substr(0, target.find('?'));
    auto h = handlers.find(path);
    if (h == handlers.end() || !websocket::is_upgrade(*req)) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, req->version());
      res->set(http::field::content_type, "text/plain");
      res->keep_alive(false);
      res->body() = "no such endpoint\n";
      res->prepare_payload();
      http::async_write(s->ws().next_layer(), *res,
                        [s, res](error_code, std::size_t) { s->ws().next_layer().socket().close(); });
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : *req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto rec = std::make_shared<ConnRecord>(path, std::move(headers));
    s->setRecord(rec);

    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kSetupTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    s->ws().set_option(opt);
    Handler handler = h->second;
    s->ws().async_accept(*req, [this, s, req, rec, handler](error_code ec) {
      if (ec) {
        s->ws().next_layer().socket().close();
        return;
      }
      base::MutexLock lock(mu);
      records.push_back(rec);
      cv.notifyAll();
      if (stopping) {
        s->ws().next_layer().socket().close();
        return;
      }
      s->startReading();
      handlerThreads.emplace_back([s, handler] {
        handler(*s);
        s->drop();
      });
    });
  }
};

SpeechServer::SpeechServer(CertKind cert) : impl_(std::make_unique<Impl>()) { impl_->certKind = cert; }

// stop() throws only when out of memory or on a failed lock or join; ending
// the process then is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
SpeechServer::~SpeechServer() { stop(); }

void SpeechServer::handle(std::string path, Handler handler) { impl_->handlers[std::move(path)] = std::move(handler); }

base::Status SpeechServer::start() {
  Impl& im = *impl_;
  try {
    const TestCerts::Pair& pair = testCerts().pair(im.certKind);
    im.tls.use_certificate_chain_file(pair.certFile);
    im.tls.use_private_key_file(pair.keyFile, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    im.acceptor.open(ep.protocol());
    im.acceptor.set_option(asio::socket_base::reuse_address(true));
    im.acceptor.bind(ep);
    im.acceptor.listen();
    im.port = im.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::fail(fmt::format("speech test server: {}", e.what()));
  }
  im.accept();
  im.io = std::thread([&im] { im.ioc.run(); });
  im.started = true;
  return {};
}

void SpeechServer::stop() {
  Impl& im = *impl_;
  if (!im.started) return;
  im.started = false;
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(im.mu);
    im.stopping = true;
  }
  std::promise<void> closed;
  asio::post(im.acceptor.get_executor(), [&im, &closed] {
    error_code ec;
    im.acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  {
    base::MutexLock lock(im.mu);
    for (auto& w : im.sessions) {
      if (auto s = w.lock()) s->drop();
    }
  }
  // Handler threads end once their connections are gone; a thread started
  // after the swap cannot exist because `stopping` is set.
  for (;;) {
    {
      base::MutexLock lock(im.mu);
      threads.swap(im.handlerThreads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  im.work.reset();
  asio::post(im.ioc, [&im] { im.ioc.stop(); });  // drops timers still pending
  im.io.join();
}

std::uint16_t SpeechServer::port() const { return impl_->port; }

std::string SpeechServer::hostPort() const { return fmt::format("127.0.0.1:{}", impl_->port); }

std::vector<std::shared_ptr<const ConnRecord>> SpeechServer::connections() const {
  base::MutexLock lock(impl_->mu);
  return {impl_->records.begin(), impl_->records.end()};
}

std::shared_ptr<const ConnRecord> SpeechServer::waitConnection(std::size_t i, Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  Impl& im = *impl_;
  base::MutexLock lock(im.mu);
  while (im.records.size() <= i) {
    if (!im.cv.waitUntil(im.mu, until) && im.records.size() <= i) return nullptr;
  }
  return im.records[i];
}

std::size_t SpeechServer::accepted() const {
  base::MutexLock lock(impl_->mu);
  return impl_->acceptedCount;
}

void SpeechServer::setLastText(std::string text) {
  base::MutexLock lock(impl_->mu);
  impl_->lastText = std::move(text);
}

std::string SpeechServer::lastText() const {
  base::MutexLock lock(impl_->mu);
  return impl_->lastText;
}

}  // namespace speechtest
