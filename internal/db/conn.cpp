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

#include "internal/db/redact.h"

namespace db {
namespace {

using base::Clock;

int millisUntil(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kCancelCheckInterval.count()));
}

enum class Wait { Ready, Timeout, Failed };

// Waits until the socket is ready for `events` or `until` passes.
Wait pollSocket(PGconn* pg, short events, Clock::time_point until) {
  for (;;) {
    int fd = PQsocket(pg);
    if (fd < 0) return Wait::Failed;
    pollfd p{fd, events, 0};
    int timeout = millisUntil(until);
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return Wait::Ready;
    if (r < 0 && errno != EINTR) return Wait::Failed;
    if (r == 0 && Clock::now() >= until) return Wait::Timeout;
  }
}

// Waits for `events` on the socket until ready or the context is done. The
// wait is sliced so that a cancellation is seen within kCancelCheckInterval.
base::Status waitFor(PGconn* pg, short events, const base::Context& ctx) {
  for (;;) {
    if (auto e = ctx.err()) return base::fail(*e);
    auto until = Clock::now() + kCancelCheckInterval;
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    switch (pollSocket(pg, events, until)) {
      case Wait::Ready: return {};
      case Wait::Failed: return base::fail("db: waiting on the connection's socket failed");
      case Wait::Timeout: break;
    }
  }
}

base::Error serverError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (severity == nullptr || primary == nullptr) {
    return base::Error(oneLine(PQresultErrorMessage(res), LineJoin::Message), state ? state : "");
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
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfo(pg), &PQconninfoFree);
  if (opts == nullptr) return seconds;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) seconds = std::atoi(o->val);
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
  const std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> c(PQgetCancel(pg), &PQfreeCancel);
  if (c == nullptr) return false;
  CancelHead head{};
  std::memcpy(&head, c.get(), sizeof head);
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

void PgConnDeleter::operator()(PGconn* pg) const { PQfinish(pg); }

void PgResultDeleter::operator()(PGresult* res) const { PQclear(res); }

std::string oneLine(std::string_view text, LineJoin how) {
  std::string out;
  out.reserve(text.size());
  if (how == LineJoin::Statement) {
    for (char c : text) out += c == '\n' || c == '\t' || c == '\r' ? ' ' : c;
    return out;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
      out += "; ";
    } else {
      out += text[i];
    }
  }
  return out;
}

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

Conn::Conn(PgConnPtr pg, std::string dsn) : pg_(std::move(pg)), dsn_(std::move(dsn)), openedAt_(Clock::now()) {}

Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::open(const std::string& dsn, const base::Context& ctx) {
  if (auto e = ctx.err()) return base::fail(*e);
  // "dbname" with expand_dbname=1 lets libpq parse the whole string as a URL
  // or keyword=value list, exactly as PQconnectdb would.
  // Keepalives first: the connection string, expanded after them, may
  // override them.
  const std::string idle = std::to_string(kKeepaliveIdle.count());
  const std::string interval = std::to_string(kKeepaliveInterval.count());
  const std::string count = std::to_string(kKeepaliveCount);
  const char* keywords[] = {"keepalives",       "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "dbname",          nullptr};
  const char* values[] = {"1", idle.c_str(), interval.c_str(), count.c_str(), dsn.c_str(), nullptr};
  PgConnPtr started(PQconnectStartParams(keywords, values, 1));
  if (started == nullptr) return base::fail("db: out of memory while connecting");
  PGconn* pg = started.get();
  std::unique_ptr<Conn> conn(new Conn(std::move(started), dsn));
  if (PQstatus(pg) == CONNECTION_BAD) return base::fail(conn->connError());

  // The non-blocking path does not apply libpq's connect_timeout by itself;
  // honour it (at least 2 s, as libpq does) alongside the context, and bound
  // the connection and its ping by kDefaultConnectTimeout when it is unset.
  const base::Context bounded = [&] {
    int seconds = connectTimeoutSeconds(pg);
    return seconds > 0 ? ctx.withTimeout(std::chrono::seconds(std::max(seconds, 2)))
                       : ctx.withTimeout(kDefaultConnectTimeout);
  }();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::fail(conn->connError());
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto w = waitFor(pg, events, bounded); !w) {
      if (w.error().is(base::errDeadlineExceeded()) && !ctx.done()) return base::fail("timeout expired");
      return base::fail(w.error());
    }
    st = PQconnectPoll(pg);
  }
  PQsetNoticeProcessor(pg, ignoreNotice, nullptr);
  if (PQsetnonblocking(pg, 1) != 0) return base::fail(conn->connError());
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

int Conn::backendPID() const { return PQbackendPID(pg_.get()); }

bool Conn::inTransaction() const {
  const PGTransactionStatusType st = PQtransactionStatus(pg_.get());
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::reusable() const { return !broken_ && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE; }

base::Error Conn::connError() const {
  return base::Error(oneLine(redactPassword(PQerrorMessage(pg_.get()), dsn_), LineJoin::Message));
}

base::Error Conn::lost() {
  broken_ = true;
  return connError();
}

base::Result<Result> Conn::query(const base::Context& ctx, std::string_view sql, const Params& params) {
  return exec(ctx, sql, params);
}

base::Result<Result> Conn::exec(const base::Context& callerCtx, std::string_view sql, const Params& params) {
  if (broken_) return base::fail("db: connection is broken");
  if (auto e = callerCtx.err()) return base::fail(*e);
  // The connection's own bound on a statement, on top of the caller's.
  const base::Context ctx = statementTimeout_.count() > 0 ? callerCtx.withTimeout(statementTimeout_) : callerCtx;
  if (auto st = sendStatement(ctx, sql, params); !st) return base::fail(st.error());
  return readResults(ctx);
}

base::Status Conn::sendStatement(const base::Context& ctx, std::string_view sql, const Params& params) {
  PGconn* pg = pg_.get();
  const std::string text(sql);
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  if (!PQsendQueryParams(pg, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                         nullptr, 0)) {
    if (PQstatus(pg) == CONNECTION_BAD) return base::fail(lost());
    return base::fail(connError());
  }

  // Send everything, reading meanwhile so the server never blocks on us.
  for (;;) {
    int f = PQflush(pg);
    if (f == 0) return {};
    if (f < 0) return base::fail(lost());
    if (auto w = waitFor(pg, POLLIN | POLLOUT, ctx); !w) {
      cancelAndDrain();
      return base::fail(w.error());
    }
    if (!PQconsumeInput(pg)) return base::fail(lost());
  }
}

base::Status Conn::awaitResult(const base::Context& ctx) {
  while (PQisBusy(pg_.get())) {
    if (auto w = waitFor(pg_.get(), POLLIN, ctx); !w) {
      cancelAndDrain();
      return base::fail(w.error());
    }
    if (!PQconsumeInput(pg_.get())) return base::fail(lost());
  }
  return {};
}

base::Result<Result> Conn::readResults(const base::Context& ctx) {
  std::optional<base::Error> err;
  std::optional<Result> out;
  for (;;) {
    if (auto w = awaitResult(ctx); !w) return base::fail(w.error());
    const PgResultPtr res(PQgetResult(pg_.get()));
    if (res == nullptr) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!err) out = toResult(res.get());
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH: broken_ = true; return base::fail("db: COPY is not supported");
      default:
        if (!err) err = serverError(res.get());
        break;
    }
  }
  if (PQstatus(pg_.get()) == CONNECTION_BAD) broken_ = true;
  if (err) return base::fail(*err);
  if (!out) return base::fail("db: statement returned no result");
  return std::move(*out);
}

// Asks the server to stop the running statement (the request itself bounded
// by kCancelRequestTimeout), then reads the rest of its results for at most
// kCancelGrace. Whatever does not drain is marked broken.
void Conn::cancelAndDrain() {
  PGconn* pg = pg_.get();
  if (!sendCancel(pg, kCancelRequestTimeout)) {
    broken_ = true;
    return;
  }
  const auto until = Clock::now() + kCancelGrace;
  // Unsent statement bytes must go out before the server can answer.
  for (;;) {
    int f = PQflush(pg);
    if (f == 0) break;
    if (f < 0 || pollSocket(pg, POLLIN | POLLOUT, until) != Wait::Ready || !PQconsumeInput(pg)) {
      broken_ = true;
      return;
    }
  }
  for (;;) {
    while (PQisBusy(pg)) {
      if (pollSocket(pg, POLLIN, until) != Wait::Ready || !PQconsumeInput(pg)) {
        broken_ = true;
        return;
      }
    }
    if (PgResultPtr(PQgetResult(pg)) == nullptr) break;
  }
  if (PQstatus(pg) == CONNECTION_BAD) broken_ = true;
}

}  // namespace db
