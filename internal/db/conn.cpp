#include "internal/db/conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace db {
namespace {

using base::Clock;

// How often a wait wakes up to look at the context's cancellation flag.
constexpr std::chrono::milliseconds cancelCheckInterval{50};

// libpq messages end with a newline and sometimes span several lines (one per
// host tried); an Error is one line, so line breaks become "; ".
std::string oneLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
      out += "; ";
    } else {
      out += s[i];
    }
  }
  return out;
}

int millisUntil(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cancelCheckInterval.count()));
}

enum class Wait { ready, timeout, failed };

// Waits until the socket is ready for `events` or `until` passes.
Wait pollSocket(PGconn* pg, short events, Clock::time_point until) {
  for (;;) {
    int fd = PQsocket(pg);
    if (fd < 0) return Wait::failed;
    pollfd p{fd, events, 0};
    int timeout = millisUntil(until);
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return Wait::ready;
    if (r < 0 && errno != EINTR) return Wait::failed;
    if (r == 0 && Clock::now() >= until) return Wait::timeout;
  }
}

// Waits for `events` on the socket until ready or the context is done. The
// wait is sliced so that a cancellation is seen within cancelCheckInterval.
base::Status waitFor(PGconn* pg, short events, const base::Context& ctx) {
  for (;;) {
    if (auto e = ctx.err()) return base::fail(*e);
    auto until = Clock::now() + cancelCheckInterval;
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    switch (pollSocket(pg, events, until)) {
      case Wait::ready: return {};
      case Wait::failed: return base::fail("db: waiting on the connection's socket failed");
      case Wait::timeout: break;
    }
  }
}

base::Error serverError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (severity == nullptr || primary == nullptr) {
    return base::Error(oneLine(PQresultErrorMessage(res)), state ? state : "");
  }
  if (state == nullptr) return base::Error(fmt::format("{}: {}", severity, primary));
  return base::Error(fmt::format("{}: {} (SQLSTATE {})", severity, primary, state), state);
}

Result toResult(const PGresult* res) {
  Result out;
  int ncols = PQnfields(res);
  int nrows = PQntuples(res);
  out.columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(res, c));
  out.rows.reserve(nrows);
  for (int r = 0; r < nrows; ++r) {
    Row row;
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
    out.rows.push_back(std::move(row));
  }
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  if (n != nullptr && *n != '\0') out.rowsAffected = std::strtoll(n, nullptr, 10);
  return out;
}

void ignoreNotice(void*, const char*) {}

// The connection's effective connect_timeout (connection string or
// PGCONNECT_TIMEOUT), 0 when unset or unusable.
int connectTimeoutSeconds(PGconn* pg) {
  int seconds = 0;
  if (PQconninfoOption* opts = PQconninfo(pg)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
        seconds = std::atoi(o->val);
      }
    }
    PQconninfoFree(opts);
  }
  return seconds;
}

// The leading fields of libpq's struct pg_cancel (libpq-int.h), the same
// from libpq 10 to 17: the server's address and the backend's cancel key.
struct CancelHead {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;  // libpq's SockAddr, padded as a struct of its own
  int bePID;
  int beKey;
};

// Sends the cancel request for `pg`'s running statement and waits for the
// server to close the request's connection, all within `bound`. PQcancel does
// the same with blocking calls and no time limit: a server that accepts and
// then says nothing (stopped, or a silent stand-in) holds it forever. False
// when the request could not be sent in time.
bool sendCancel(PGconn* pg, std::chrono::milliseconds bound) {
  const int version = PQlibVersion();
  if (version < 100000 || version >= 180000) return false;  // another layout
  PGcancel* c = PQgetCancel(pg);
  if (c == nullptr) return false;
  CancelHead head{};
  std::memcpy(&head, c, sizeof head);
  PQfreeCancel(c);
  if (head.bePID != PQbackendPID(pg) || head.raddr.salen == 0 || head.raddr.salen > sizeof head.raddr.addr)
    return false;

  const auto until = Clock::now() + bound;
  const int fd = ::socket(head.raddr.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto waitFd = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&head.raddr.addr), head.raddr.salen) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!waitFd(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // CancelRequest: length 16, code 1234 5678, backend pid, secret key.
  const std::uint32_t packet[4] = {htonl(16), htonl(80877102), htonl(static_cast<std::uint32_t>(head.bePID)),
                                   htonl(static_cast<std::uint32_t>(head.beKey))};
  const char* p = reinterpret_cast<const char*>(packet);
  std::size_t left = sizeof packet;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFd(POLLOUT)) return false;
    } else {
      return false;
    }
  }
  // The server closes the connection once it has acted on the request.
  char byte;
  while (waitFd(POLLIN)) {
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return true;  // sent; the server may still act on it
}

}  // namespace

int Result::columnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Value Result::scalar() const {
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

Conn::Conn(PGconn* pg, std::string dsn) : pg_(pg), dsn_(std::move(dsn)), openedAt_(Clock::now()) {}

Conn::~Conn() {
  if (pg_ != nullptr) PQfinish(pg_);
}

base::Result<std::unique_ptr<Conn>> Conn::open(const std::string& dsn, const base::Context& ctx) {
  if (auto e = ctx.err()) return base::fail(*e);
  // "dbname" with expand_dbname=1 lets libpq parse the whole string as a URL
  // or keyword=value list, exactly as PQconnectdb would.
  // Keepalives first: the connection string, expanded after them, may
  // override them.
  const std::string idle = std::to_string(keepaliveIdle.count());
  const std::string interval = std::to_string(keepaliveInterval.count());
  const std::string count = std::to_string(keepaliveCount);
  const char* keywords[] = {"keepalives",       "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "dbname",          nullptr};
  const char* values[] = {"1", idle.c_str(), interval.c_str(), count.c_str(), dsn.c_str(), nullptr};
  PGconn* pg = PQconnectStartParams(keywords, values, 1);
  if (pg == nullptr) return base::fail("db: out of memory while connecting");
  std::unique_ptr<Conn> conn(new Conn(pg, dsn));
  auto connError = [&] { return base::Error(oneLine(redactPassword(PQerrorMessage(pg), dsn))); };
  if (PQstatus(pg) == CONNECTION_BAD) return base::fail(connError());

  // The non-blocking path does not apply libpq's connect_timeout by itself;
  // honour it (at least 2 s, as libpq does) alongside the context, and bound
  // the connection and its ping by defaultConnectTimeout when it is unset.
  const base::Context bounded = [&] {
    int seconds = connectTimeoutSeconds(pg);
    return seconds > 0 ? ctx.withTimeout(std::chrono::seconds(std::max(seconds, 2)))
                       : ctx.withTimeout(defaultConnectTimeout);
  }();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::fail(connError());
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = waitFor(pg, events, bounded); !w) {
      if (w.error().is(base::errDeadlineExceeded()) && !ctx.done()) return base::fail("timeout expired");
      return base::fail(w.error());
    }
    st = PQconnectPoll(pg);
  }
  PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
  if (PQsetnonblocking(pg, 1) != 0) return base::fail(connError());
  // The ping asks for the serving process, which tells a pooler apart (it
  // announces a process id of its own) at no extra round trip.
  auto p = conn->exec(bounded, "SELECT pg_backend_pid()");
  if (!p) {
    if (p.error().is(base::errDeadlineExceeded()) && !ctx.done()) return base::fail("timeout expired");
    return base::fail(p.error());
  }
  if (auto v = p->scalar()) conn->serverPID_ = std::atoi(v->c_str());
  conn->openedAt_ = Clock::now();
  return conn;
}

base::Status Conn::ping(const base::Context& ctx) {
  auto r = exec(ctx, ";");
  if (!r) return base::fail(r.error());
  return {};
}

int Conn::backendPID() const { return PQbackendPID(pg_); }

bool Conn::inTransaction() const {
  const PGTransactionStatusType st = PQtransactionStatus(pg_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::reusable() const { return !broken_ && PQtransactionStatus(pg_) == PQTRANS_IDLE; }

base::Result<Result> Conn::query(const base::Context& ctx, std::string_view sql, const Params& params) {
  return exec(ctx, sql, params);
}

base::Result<Result> Conn::exec(const base::Context& callerCtx, std::string_view sql, const Params& params) {
  if (broken_) return base::fail("db: connection is broken");
  if (auto e = callerCtx.err()) return base::fail(*e);
  // The connection's own bound on a statement, on top of the caller's.
  const base::Context ctx = statementTimeout_.count() > 0 ? callerCtx.withTimeout(statementTimeout_) : callerCtx;

  auto lost = [this] {
    broken_ = true;
    return base::fail(base::Error(oneLine(redactPassword(PQerrorMessage(pg_), dsn_))));
  };

  const std::string text(sql);
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  if (!PQsendQueryParams(pg_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                         nullptr, 0)) {
    if (PQstatus(pg_) == CONNECTION_BAD) return lost();
    return base::fail(base::Error(oneLine(redactPassword(PQerrorMessage(pg_), dsn_))));
  }

  // Send everything, reading meanwhile so the server never blocks on us.
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) return lost();
    if (auto w = waitFor(pg_, POLLIN | POLLOUT, ctx); !w) {
      cancelAndDrain();
      return base::fail(w.error());
    }
    if (!PQconsumeInput(pg_)) return lost();
  }

  std::optional<base::Error> err;
  std::optional<Result> out;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (auto w = waitFor(pg_, POLLIN, ctx); !w) {
        cancelAndDrain();
        return base::fail(w.error());
      }
      if (!PQconsumeInput(pg_)) return lost();
    }
    PGresult* res = PQgetResult(pg_);
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!err) out = toResult(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(res);
        broken_ = true;
        return base::fail("db: COPY is not supported");
      default:
        if (!err) err = serverError(res);
        break;
    }
    PQclear(res);
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  if (err) return base::fail(*err);
  if (!out) return base::fail("db: statement returned no result");
  return std::move(*out);
}

// Asks the server to stop the running statement (the request itself bounded
// by cancelRequestTimeout), then reads the rest of its results for at most
// cancelGrace. Whatever does not drain is marked broken.
void Conn::cancelAndDrain() {
  if (!sendCancel(pg_, cancelRequestTimeout)) {
    broken_ = true;
    return;
  }
  const auto until = Clock::now() + cancelGrace;
  // Unsent statement bytes must go out before the server can answer.
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0 || pollSocket(pg_, POLLIN | POLLOUT, until) != Wait::ready || !PQconsumeInput(pg_)) {
      broken_ = true;
      return;
    }
  }
  for (;;) {
    while (PQisBusy(pg_)) {
      if (pollSocket(pg_, POLLIN, until) != Wait::ready || !PQconsumeInput(pg_)) {
        broken_ = true;
        return;
      }
    }
    PGresult* res = PQgetResult(pg_);
    if (res == nullptr) break;
    PQclear(res);
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
}

}  // namespace db
