/*
 * Plays a PostgreSQL server on a loopback port and answers by script, without running SQL. start
 * opens the stop pipe and the listener, then launches acceptLoop, which hands each connection to
 * serve on a thread of its own. serve takes the startup packet, sends the greeting and enters the
 * query loop, leaving early where the script asks for a flood or a fatal error. Socket waits go
 * through waitFd, which also watches the stop pipe, so one byte from the destructor ends the
 * threads.
 */
#include "tests/pgstub/pgstub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pgstub {
namespace {

constexpr std::uint32_t kSSLRequest = 80877103;
constexpr std::uint32_t kGSSRequest = 80877104;
constexpr std::uint32_t kCancelRequest = 80877102;

// Waits for `events` on fd or for the stop pipe; false when stopped or failed.
bool waitFd(int fd, short events, int stopFd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is looked at before the socket, so a stop wins even when data is ready. A
    // hang-up alone still returns true below, and the recv or send that follows reports it.
    if (r < 0 || p[1].revents != 0) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
    if (p[0].revents != 0) return true;
  }
}

// Loops because recv may deliver only part of the n bytes. A close by the peer before the last
// byte is a failure; n of 0 succeeds without touching the socket, as for the empty body of a Sync.
bool readAll(int fd, void* buf, std::size_t n, int stopFd) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!waitFd(fd, POLLIN, stopFd)) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const std::string& data, int stopFd) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (!waitFd(fd, POLLOUT, stopFd)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would by default
    // end the whole test process.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void putInt32(std::string& out, std::uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void putInt16(std::string& out, std::uint16_t v) {
  v = htons(v);
  out.append(reinterpret_cast<const char*>(&v), 2);
}

// One backend message: type byte, length, body.
std::string message(char type, const std::string& body) {
  // The length counts its own four bytes and the body but not the type byte: ReadyForQuery's
  // one-byte body gives 5.
  std::string out(1, type);
  putInt32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}

// An ErrorResponse or NoticeResponse body.
std::string fields(const char* severity, const char* code, const std::string& text) {
  std::string b;
  b += 'S';
  b += severity;
  b += '\0';
  b += 'V';
  b += severity;
  b += '\0';
  b += 'C';
  b += code;
  b += '\0';
  b += 'M';
  b += text;
  b += '\0';
  // A zero byte where the next field's type would stand ends the list.
  b += '\0';
  return b;
}

std::string parameterStatus(const char* name, const char* value) {
  std::string b = name;
  b += '\0';
  b += value;
  b += '\0';
  return message('S', b);
}

std::string readyForQuery() { return message('Z', "I"); }

std::string rowDescription() {
  std::string b;
  putInt16(b, 1);
  b += "pg_backend_pid";
  b += '\0';
  putInt32(b, 0);   // table
  putInt16(b, 0);   // column
  putInt32(b, 23);  // int4
  putInt16(b, 4);
  putInt32(b, 0xffffffff);
  putInt16(b, 0);  // text
  return message('T', b);
}

std::string dataRow(const std::string& value) {
  std::string b;
  putInt16(b, 1);
  putInt32(b, static_cast<std::uint32_t>(value.size()));
  return message('D', b + value);
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(const Script& script) {
  // The early returns below destroy this object, and its destructor closes just what was opened,
  // since unset descriptors are -1.
  std::unique_ptr<Server> s(new Server(script));
  if (::pipe2(s->stop_, O_CLOEXEC) != 0) return base::fail("pgstub: pipe failed");
  s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener_ < 0) return base::fail("pgstub: socket failed");
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->listener_, 64) != 0 ||
      ::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return base::fail(std::string("pgstub: cannot listen: ") + std::strerror(errno));
  }
  s->port_ = ntohs(a.sin_port);
  // Started last, since the thread uses the pipe and the listener at once. The captured pointer
  // stays good when the unique_ptr is returned.
  s->acceptor_ = std::thread([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

Server::~Server() {
  // The byte is not read by anyone, so the pipe stays readable for every thread that polls it, now
  // or later.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  // The acceptor is joined first because it appends to workers_; the descriptors close only when
  // no thread can still use them.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Server::dsn() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=stub dbname=stub sslmode=disable";
}

void Server::acceptLoop() {
  for (;;) {
    if (!waitFd(listener_, POLLIN, stop_[0])) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  const Fd owner{fd};
  const int stop = stop_[0];
  // The startup packet, after any SSL or GSS request (refused).
  for (;;) {
    std::uint32_t head[2];
    if (!readAll(fd, head, sizeof head, stop)) return;
    const std::uint32_t len = ntohl(head[0]);
    const std::uint32_t code = ntohl(head[1]);
    // The length includes the eight bytes already read: a cancel request of 16 leaves 8 for rest.
    if (len < 8 || len > 10000) return;
    if (code == kSSLRequest || code == kGSSRequest) {
      if (!writeAll(fd, "N", stop)) return;
      continue;
    }
    std::string rest(len - 8, '\0');
    if (!readAll(fd, rest.data(), rest.size(), stop)) return;
    if (code == kCancelRequest) {
      // Counted before the close, so a client that waits for the close finds the count already
      // raised. The process id and key in rest are not compared.
      cancels_.fetch_add(1);
      return;  // closing the connection says it was taken
    }
    break;
  }

  if (script_.startup == Script::Startup::HugeFatal) {
    (void)writeAll(fd, message('E', fields("FATAL", "28000", std::string(script_.hugeBytes, 'f'))), stop);
    return;
  }
  std::string hello = message('R', std::string(4, '\0'));  // AuthenticationOk
  if (script_.startup == Script::Startup::NoticeFlood) {
    (void)writeAll(fd, hello, stop);
    const std::string notice = message('N', fields("WARNING", "01000", kEscapedNotice));
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += notice;
    while (writeAll(fd, burst, stop)) {
    }
    return;
  }
  if (script_.startup == Script::Startup::EscapedNotice) {
    hello += message('N', fields("WARNING", "01000", kEscapedNotice));
  }
  std::string key;
  putInt32(key, 4242);
  putInt32(key, 77);
  hello += message('K', key);
  hello += parameterStatus("server_version", "15.0");
  hello += parameterStatus("server_encoding", "UTF8");
  hello += parameterStatus("client_encoding", "UTF8");
  hello += parameterStatus("standard_conforming_strings", "on");
  hello += parameterStatus("integer_datetimes", "on");
  hello += readyForQuery();
  if (!writeAll(fd, hello, stop)) return;

  // Queries: everything up to Sync is read and answered at the Sync.
  for (;;) {
    char type = 0;
    std::uint32_t len = 0;
    if (!readAll(fd, &type, 1, stop) || !readAll(fd, &len, 4, stop)) return;
    len = ntohl(len);
    if (len < 4 || len > (1U << 20)) return;
    std::string body(len - 4, '\0');
    if (!readAll(fd, body.data(), body.size(), stop)) return;
    if (type == 'X') return;
    if (type != 'S' && type != 'Q') continue;
    // The counter is shared by all connections, so once one client has had its ping answered,
    // another client's first query falls through to the 42P01 error.
    const int n = queries_.fetch_add(1);
    if (n == script_.endlessRowsAt) {
      std::string burst = message('1', "") + message('2', "") + rowDescription();
      const std::string row = dataRow("4242");
      for (int i = 0; i < 4096; ++i) burst += row;
      if (!writeAll(fd, burst, stop)) return;
      // Cuts the burst back to its 4096 rows, as the parse, bind and row-description messages
      // belong only once at the front. Repeats then join on message boundaries.
      burst.erase(0, burst.find(row));
      while (writeAll(fd, burst, stop)) {
      }
      return;
    }
    std::string reply;
    // Tested before the ping case, so a hugeErrorAt of 0 makes even the first query fail.
    if (n == script_.hugeErrorAt) {
      reply = message('E', fields("ERROR", "XX000", std::string(script_.hugeBytes, 'e')));
    } else if (n == 0) {
      reply = message('1', "") + message('2', "") + rowDescription() + dataRow("4242") +
              message('C', std::string("SELECT 1") + '\0');
    } else {
      reply = message('E', fields("ERROR", "42P01", "stub: nothing here"));
    }
    // ReadyForQuery follows errors too: it ends the exchange, and a client would otherwise keep
    // waiting.
    if (!writeAll(fd, reply + readyForQuery(), stop)) return;
  }
}

}  // namespace pgstub
