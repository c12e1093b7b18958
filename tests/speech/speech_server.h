// A local speech service for tests and the demo: a small TLS WebSocket server
// on 127.0.0.1 that dispatches each upgrade request by its path to a protocol
// handler and records what every client sent.
//
// Certificates are made at run time (testCerts()): a throwaway CA with a leaf
// for "localhost"/127.0.0.1, a leaf for another host name signed by the same
// CA, and a localhost leaf signed by a CA that nobody trusts. Clients trust the
// CA through SSL_CERT_FILE (trustTestCA()), never by turning verification off.
//
// Threading: the server runs its own io thread; each accepted connection gets
// a handler thread of its own, which calls the blocking ServerConn helpers.
// Every received message is recorded on arrival by the io thread, whatever the
// handler is doing (also while it blocks in a send to a client that does not
// read). stop() (and the destructor) closes every connection and joins all
// threads.
//
// SpeechServer: handle() before start(); the rest safe from any thread.
// ConnRecord: safe from any thread. ServerConn: used by its handler thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace speechtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One message a client sent, as it arrived.
struct Received {
  Bytes data;
  bool binary = true;
  Clock::time_point at;
};

// What one client connection sent: the upgrade request and every message.
class ConnRecord {
 public:
  // Request target without the query, e.g. "/api/v3/tts/bidirection".
  const std::string& path() const { return path_; }
  // All request header fields, in the order sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The value of a header field (name compared case-insensitively); "" when absent.
  std::string header(std::string_view name) const;

  // A copy of every message received so far.
  std::vector<Received> frames() const;
  // Waits until at least n messages have been received; false on timeout.
  bool waitFrames(std::size_t n, Clock::duration timeout) const;
  // True once the connection has ended (closed by either side or broken).
  bool gone() const;
  bool waitGone(Clock::duration timeout) const;

  // Used by the server.
  ConnRecord(std::string path, std::vector<std::pair<std::string, std::string>> headers)
      : path_(std::move(path)), headers_(std::move(headers)) {}
  void add(Received r);
  void markGone();

 private:
  const std::string path_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::vector<Received> frames_ GUARDED_BY(mu_);
  bool gone_ GUARDED_BY(mu_) = false;
};

class ServerConn;
// A protocol handler: runs on the connection's own thread. When it returns,
// the server closes the TCP connection (no closing handshake).
using Handler = std::function<void(ServerConn&)>;

// The server's end of one WebSocket connection, for handlers.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // What this client has sent so far (shared with the tests).
  virtual std::shared_ptr<const ConnRecord> record() const = 0;

  // The next message the client sent that this handler has not taken yet;
  // nullopt on timeout or once the connection has ended and all were taken.
  virtual std::optional<Received> next(Clock::duration timeout = 15s) = 0;
  // Sends one message and waits until it is written; false when the
  // connection has ended. Blocks while the client does not read.
  virtual bool sendBinary(std::span<const std::uint8_t> data) = 0;
  virtual bool sendText(std::string_view text) = 0;
  // Sends a WebSocket close frame (the client sees its read fail).
  virtual bool sendClose() = 0;
  // Closes the TCP connection at once, without a closing handshake.
  virtual void drop() = 0;
  // Stops taking the client's messages once one more has arrived after the
  // messages the handler has seen so far (it sees that one with next());
  // later ones stay unread in the socket, so a client that keeps sending
  // fills the buffers.
  virtual void holdReads() = 0;
  // A hostile closing handshake, after holdReads() took effect: writes a
  // close frame beneath the WebSocket layer, reads and drops whatever the
  // client sends (its close reply, its TLS close), and never closes TLS or
  // TCP itself. Returns once the frame is written; false when it was not.
  virtual bool sendCloseWithoutTeardown() = 0;
  // Writes `bytes` beneath the WebSocket layer, into the TLS stream as they
  // are (a frame header, a piece of a payload); false when the write failed.
  virtual bool sendRaw(std::span<const std::uint8_t> bytes) = 0;
  // Says nothing until the client goes away, drop() is called (by stop(),
  // say) or `limit` passes (then drops).
  virtual void staySilent(Clock::duration limit = 60s) = 0;
  virtual bool gone() const = 0;
};

// Which certificate the server presents.
enum class CertKind {
  Localhost,    // leaf for localhost and 127.0.0.1, issued by the trusted test CA
  OtherHost,    // leaf for another host name, issued by the trusted test CA
  Untrusted,    // leaf for localhost and 127.0.0.1, issued by a CA nobody trusts
  Expired,      // like Localhost, but its validity ended a day ago
  NotYetValid,  // like Localhost, but valid only from tomorrow
  SelfSigned,   // a leaf for localhost and 127.0.0.1 that signs itself
};

struct TestCerts {
  std::string dir;            // temporary directory holding the files below
  std::string caFile;         // the test CA (PEM), what SSL_CERT_FILE points at
  std::string otherHostName;  // the name the OtherHost leaf is issued for
  struct Pair {
    std::string certFile, keyFile;
  };
  Pair localhost, otherHost, untrusted, expired, notYetValid, selfSigned;
  const Pair& pair(CertKind kind) const;
};

// Made once per process (thread-safe); the directory is removed at exit.
const TestCerts& testCerts();
// Points SSL_CERT_FILE at the test CA. Call before the first TLS client
// context is made (e.g. in SetUp or main); calling it again is harmless.
void trustTestCA();

class SpeechServer {
 public:
  explicit SpeechServer(CertKind cert = CertKind::Localhost);
  ~SpeechServer();  // NOLINT(bugprone-exception-escape): see the definition
  SpeechServer(const SpeechServer&) = delete;
  SpeechServer& operator=(const SpeechServer&) = delete;

  // Registers the handler for a request path (exact match, query ignored).
  // Requests for other paths are refused with HTTP 404. Call before start().
  void handle(std::string path, Handler handler);

  // Listens on 127.0.0.1 on an ephemeral port and starts serving.
  base::Status start();
  // Closes every connection, joins every thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the form VOLC_SPEECH_HOST takes.
  std::string hostPort() const;

  // Records of the connections upgraded so far, in order of arrival.
  std::vector<std::shared_ptr<const ConnRecord>> connections() const;
  // The i-th upgraded connection (0-based), waiting for it up to `timeout`.
  std::shared_ptr<const ConnRecord> waitConnection(std::size_t i, Clock::duration timeout = 15s) const;
  // Number of TCP connections accepted (also those that never upgraded).
  std::size_t accepted() const;

  // The text most recently synthesised by a synthesis handler, so that a
  // recognition handler on the same server can answer with it.
  void setLastText(std::string text);
  std::string lastText() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets an environment variable for the rest of the process (tests).
void setEnv(const std::string& name, const std::string& value);

}  // namespace speechtest
