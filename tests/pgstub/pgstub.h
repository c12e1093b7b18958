// A hostile stand-in for a PostgreSQL server, for the tests of what a client
// does when the server misbehaves: it listens on the loopback address and
// speaks just enough of the protocol (startup, the extended query protocol's
// Parse/Bind/Describe/Execute/Sync, cancel requests) to misbehave in one
// chosen way. Every connection is served on a thread of its own; the
// destructor stops them all.
//
// Thread safety: start, port and the destructor from the owning thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pgstub {

// What the stand-in does.
struct Script {
  enum class Startup {
    Ready,          // authentication ok, then ready for queries
    NoticeFlood,    // notices without end, never ready
    EscapedNotice,  // one WARNING full of terminal escapes and a line break, then ready
    HugeFatal,      // a FATAL ErrorResponse of hugeBytes, then the connection closes
  };
  Startup startup = Startup::Ready;
  // The query (counted over all connections from 0, the first connection's
  // ping) answered with DataRows without end; -1: none.
  int endlessRowsAt = -1;
  // The query answered with an ErrorResponse of hugeBytes; -1: none.
  int hugeErrorAt = -1;
  std::size_t hugeBytes = 0;
};

// The escaped text that EscapedNotice sends.
inline constexpr const char* kEscapedNotice = "stub \x1b]0;owned\x07 \x1b[2J\nenc:1:c2VjcmV0 warning";

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(const Script& script);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "host=127.0.0.1 port=N ..." for a client.
  std::string dsn() const;
  // Cancel requests received so far.
  int cancels() const { return cancels_.load(); }

 private:
  explicit Server(const Script& script) : script_(script) {}
  void acceptLoop();
  void serve(int fd);

  const Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: written once to stop every thread
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<int> cancels_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
};

}  // namespace pgstub
