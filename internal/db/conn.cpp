#include "internal/db/conn.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/quote.h"
#include "internal/db/cancel.h"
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

// A text of the server's, cut to at most `max` bytes (the mark tells its
// whole length) without copying the rest.
std::string cutField(const char* text, std::size_t max) {
  if (text == nullptr) return {};
  const std::string_view whole(text);
  return base::cutText(whole.substr(0, max), max, whole.size());
}

base::Error serverError(const PGresult* res) {
  // Short fields (severity, SQLSTATE) are cut far sooner: a hostile server
  // may fill any of them.
  constexpr std::size_t kShort = 64;
  const char* severityRaw = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severityRaw == nullptr) severityRaw = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primaryRaw = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* stateRaw = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const std::string state = cutField(stateRaw, kShort);
  if (severityRaw == nullptr || primaryRaw == nullptr) {
    return base::Error(oneLine(cutField(PQresultErrorMessage(res), kMaxErrorTextBytes), LineJoin::Message), state);
  }
  const std::string severity = cutField(severityRaw, kShort);
  const std::string primary = cutField(primaryRaw, kMaxErrorTextBytes);
  if (stateRaw == nullptr) return base::Error(fmt::format("{}: {}", severity, primary));
  return base::Error(fmt::format("{}: {} (SQLSTATE {})", severity, primary, state), state);
}

// The row data of `res` appended to `out`; the columns are taken from the
// first result that has them. Adds the bytes read to `bytes`.
void appendRows(const PGresult* res, Result& out, std::size_t& bytes) {
  const int ncols = PQnfields(res);
  const int nrows = PQntuples(res);
  if (out.columns.empty() && ncols > 0) {
    out.columns.reserve(ncols);
    for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(res, c));
  }
  for (int r = 0; r < nrows; ++r) {
    Row row;
    row.reserve(ncols);
    bytes += sizeof(Row);
    for (int c = 0; c < ncols; ++c) {
      bytes += sizeof(Value);
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        const int len = PQgetlength(res, r, c);
        bytes += static_cast<std::size_t>(len);
        row.emplace_back(std::string(PQgetvalue(res, r, c), len));
      }
    }
    out.rows.push_back(std::move(row));
  }
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  if (n != nullptr && *n != '\0') out.rowsAffected = std::strtoll(n, nullptr, 10);
}

// Notices are dropped: the tools' outputs never carried them, and a server's
// text must not reach the terminal unescaped (libpq's default processor
// would print it as it stands).
void ignoreNotice(void*, const char*) {}

// libpq takes a connection string for a URL only when it starts with
// exactly one of these.
constexpr std::string_view kAcceptedSchemes[] = {"postgresql://", "postgres://"};

// A string that starts like a URL ("name:/", the name made of the characters
// a URL scheme may hold) but not with a prefix libpq accepts: libpq would take
// it for a database name and send it, password included, to the server.
base::Status checkScheme(std::string_view dsn) {
  std::size_t i = 0;
  while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i])) != 0) ++i;
  const std::string_view s = dsn.substr(i);
  for (auto accepted : kAcceptedSchemes) {
    if (s.substr(0, accepted.size()) == accepted) return {};
  }
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return {};
  std::size_t n = 1;
  while (n < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[n])) != 0 || s[n] == '+' || s[n] == '-' || s[n] == '.')) {
    ++n;
  }
  if (s.substr(n, 2) != ":/") return {};
  const std::string_view found = s.substr(n, 3) == "://" ? s.substr(0, n + 3) : s.substr(0, n + 2);
  return base::fail(fmt::format(
      "db: the connection string starts with \"{}\", which is not a URL scheme libpq accepts (\"{}\" or \"{}\")", found,
      kAcceptedSchemes[0], kAcceptedSchemes[1]));
}

std::string formatBound(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

constexpr std::string_view kQueryCanceled = "57014";

// Bytes received on the connection's socket so far when it is a TCP socket,
// -1 otherwise (a Unix socket keeps no such count).
std::int64_t bytesReceived(PGconn* pg) {
  const int fd = PQsocket(pg);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return -1;
  }
  return static_cast<std::int64_t>(info.tcpi_bytes_received);
}

std::string tooMuchSent(std::string_view what) {
  return fmt::format("db: the server sent more than {} bytes {}", kMaxWireBytes, what);
}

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

std::chrono::milliseconds serverStatementTimeout(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::chrono::milliseconds{0};
  const auto margin = std::min(d / 10, kServerTimeoutMaxMargin);
  return std::max(d - margin, std::chrono::milliseconds{1});
}

Conn::Conn(PgConnPtr pg, std::string dsn) : pg_(std::move(pg)), dsn_(std::move(dsn)), openedAt_(Clock::now()) {}

Conn::~Conn() = default;

namespace {

// Starts a connection: keepalives and startup options first, so that the
// connection string, expanded after them ("dbname" with expand_dbname=1
// parses it as a URL or keyword=value list, exactly as PQconnectdb would),
// may override them. The notice processor is installed before any byte is
// read.
PgConnPtr startConnection(const std::string& dsn, const std::string* startupOptions) {
  const std::string idle = std::to_string(kKeepaliveIdle.count());
  const std::string interval = std::to_string(kKeepaliveInterval.count());
  const std::string count = std::to_string(kKeepaliveCount);
  std::vector<const char*> keywords = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"};
  std::vector<const char*> values = {"1", idle.c_str(), interval.c_str(), count.c_str()};
  if (startupOptions != nullptr) {
    keywords.push_back("options");
    values.push_back(startupOptions->c_str());
  }
  keywords.push_back("dbname");
  values.push_back(dsn.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr pg(PQconnectStartParams(keywords.data(), values.data(), 1));
  if (pg != nullptr) PQsetNoticeProcessor(pg.get(), ignoreNotice, nullptr);
  return pg;
}

// The options value of the connection, as libpq will send it.
std::string optionsOf(PGconn* pg) {
  std::string out;
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfo(pg), &PQconninfoFree);
  if (opts == nullptr) return out;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) out = o->val;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::open(const std::string& dsn, const base::Context& ctx,
                                               const ConnOptions& options) {
  if (auto e = ctx.err()) return base::fail(*e);
  if (auto st = checkScheme(dsn); !st) return base::fail(st.error());
  const auto serverTimeout = serverStatementTimeout(options.statementTimeout);
  std::string startupOptions = "-c client_min_messages=warning";
  if (serverTimeout.count() > 0) startupOptions += fmt::format(" -c statement_timeout={}", serverTimeout.count());

  bool withOptions = true;
  std::optional<base::Context> bounded;
  for (;;) {
    PgConnPtr started = startConnection(dsn, withOptions ? &startupOptions : nullptr);
    if (started == nullptr) return base::fail("db: out of memory while connecting");
    PGconn* pg = started.get();
    std::unique_ptr<Conn> conn(new Conn(std::move(started), dsn));
    conn->statementTimeout_ = options.statementTimeout;
    conn->statementTimeoutSetting_ = options.statementTimeoutSetting;
    // Nothing was sent yet: libpq could not read the connection string, and
    // what it quotes from it may be part of the password.
    if (PQstatus(pg) == CONNECTION_BAD) return base::fail(base::Error(maskQuotedValues(conn->connError().message())));

    // The non-blocking path does not apply libpq's connect_timeout by
    // itself; honour it (at least 2 s, as libpq does) alongside the context,
    // and bound the connection and its ping by kDefaultConnectTimeout when it
    // is unset. A second attempt without startup options shares the bound.
    if (!bounded) {
      const int seconds = connectTimeoutSeconds(pg);
      bounded = seconds > 0 ? ctx.withTimeout(std::chrono::seconds(std::max(seconds, 2)))
                            : ctx.withTimeout(kDefaultConnectTimeout);
    }
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    bool refusedOptions = false;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        refusedOptions = withOptions && std::strstr(PQerrorMessage(pg), "unsupported startup parameter") != nullptr;
        break;
      }
      if (bytesReceived(pg) > static_cast<std::int64_t>(kMaxWireBytes)) {
        return base::fail(tooMuchSent("before the connection was ready"));
      }
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (auto w = waitFor(pg, events, *bounded); !w) {
        if (w.error().is(base::errDeadlineExceeded()) && !ctx.done()) return base::fail("timeout expired");
        return base::fail(w.error());
      }
      st = PQconnectPoll(pg);
    }
    if (refusedOptions) {
      withOptions = false;
      continue;
    }
    if (st != PGRES_POLLING_OK) return base::fail(conn->connError());
    // Options that the connection string set in place of ours: the bound is
    // then sent with set_config before the first statement.
    conn->serverBounds_ = withOptions;
    if (withOptions && optionsOf(pg) == startupOptions) conn->serverTimeout_ = serverTimeout;
    if (PQsetnonblocking(pg, 1) != 0) return base::fail(conn->connError());
    // The ping asks for the serving process, which tells a pooler apart (it
    // announces a process id of its own) at no extra round trip.
    auto p = conn->exec(*bounded, "SELECT pg_backend_pid()");
    if (!p) {
      if (p.error().is(base::errDeadlineExceeded()) && !ctx.done()) return base::fail("timeout expired");
      return base::fail(p.error());
    }
    if (auto v = p->scalar()) conn->serverPID_ = std::atoi(v->c_str());
    conn->openedAt_ = Clock::now();
    return conn;
  }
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

void Conn::setStatementTimeout(std::chrono::milliseconds d, std::string_view setting) {
  statementTimeout_ = std::max(d, std::chrono::milliseconds{0});
  statementTimeoutSetting_ = setting;
}

base::Status Conn::setLockTimeout(const base::Context& ctx, std::chrono::milliseconds d) {
  auto r =
      exec(ctx, "SELECT set_config('lock_timeout', $1, false)", {std::to_string(std::max<std::int64_t>(d.count(), 0))});
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Conn::syncServerTimeout(const base::Context& ctx) {
  const auto want = serverStatementTimeout(statementTimeout_);
  // Behind a pooler that refused startup options, or inside a transaction
  // (a rollback would undo the setting), nothing is sent.
  if (want == serverTimeout_ || !serverBounds_ || PQtransactionStatus(pg_.get()) != PQTRANS_IDLE) return {};
  if (auto st = sendStatement(ctx, "SELECT set_config('statement_timeout', $1, false)", {std::to_string(want.count())});
      !st) {
    return st;
  }
  auto r = readResults(ctx, ctx);
  if (!r) return base::fail(r.error());
  serverTimeout_ = want;
  return {};
}

base::Error Conn::connError() const {
  // The password is removed from a generous prefix first, so that a secret
  // that straddles the final cut cannot leave a fragment behind.
  constexpr std::size_t kRedactWindow = kMaxErrorTextBytes + (64 << 10);
  const std::string_view raw = PQerrorMessage(pg_.get());
  const std::string redacted = redactPassword(raw.substr(0, kRedactWindow), dsn_);
  return base::Error(oneLine(base::cutText(redacted, kMaxErrorTextBytes, raw.size()), LineJoin::Message));
}

base::Error Conn::lost() {
  broken_ = true;
  return connError();
}

base::Result<Result> Conn::exec(const base::Context& callerCtx, std::string_view sql, const Params& params) {
  if (broken_) return base::fail("db: connection is broken");
  if (auto e = callerCtx.err()) return base::fail(*e);
  // The connection's own bound on a statement, on top of the caller's.
  const base::Context ctx = statementTimeout_.count() > 0 ? callerCtx.withTimeout(statementTimeout_) : callerCtx;
  if (auto st = syncServerTimeout(ctx); !st) return base::fail(st.error());
  wireStart_ = bytesReceived(pg_.get());
  if (auto st = sendStatement(ctx, sql, params); !st) {
    if (broken_ || !ctx.done()) return base::fail(st.error());
    // The context ended while the statement went out: what the server made
    // of it decides.
  }
  return readResults(ctx, callerCtx);
}

base::Error Conn::endedBy(const base::Error& ctxErr, const base::Context& callerCtx) const {
  if (statementTimeout_.count() > 0 && ctxErr.is(base::errDeadlineExceeded()) && !callerCtx.done()) {
    return base::Error(
        fmt::format("statement exceeded {} ({})", statementTimeoutSetting_, formatBound(statementTimeout_)),
        std::string(kQueryCanceled));
  }
  return ctxErr;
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
  // Rows one at a time, so that the byte limit holds while they arrive.
  PQsetSingleRowMode(pg);

  // Send everything, reading meanwhile so the server never blocks on us.
  for (;;) {
    int f = PQflush(pg);
    if (f == 0) return {};
    if (f < 0) return base::fail(lost());
    if (auto w = waitFor(pg, POLLIN | POLLOUT, ctx); !w) return base::fail(w.error());
    if (!PQconsumeInput(pg)) return base::fail(lost());
  }
}

base::Status Conn::awaitResult(const base::Context& ctx) {
  while (PQisBusy(pg_.get())) {
    if (auto w = waitFor(pg_.get(), POLLIN, ctx); !w) return base::fail(w.error());
    // libpq keeps a message whole until it has all of it: one huge message
    // is stopped here, before it is read.
    if (wireStart_ >= 0 && bytesReceived(pg_.get()) - wireStart_ > static_cast<std::int64_t>(kMaxWireBytes)) {
      (void)cancelStatement(pg_.get(), kCancelRequestTimeout);
      broken_ = true;
      return base::fail(tooMuchSent("for one statement"));
    }
    if (!PQconsumeInput(pg_.get())) return base::fail(lost());
  }
  return {};
}

base::Result<Result> Conn::readResults(const base::Context& ctx, const base::Context& callerCtx) {
  PGconn* pg = pg_.get();
  std::optional<base::Error> err;
  Result out;
  bool gotResult = false;
  std::size_t bytes = 0;
  // Set once ctx has ended and the cancel went out: the rest is read under
  // the grace period only.
  std::optional<base::Error> ctxErr;
  std::optional<base::Context> grace;
  for (;;) {
    if (!ctxErr && ctx.done()) {
      ctxErr = *ctx.err();
      if (!cancelStatement(pg, kCancelRequestTimeout)) {
        broken_ = true;
        return base::fail(endedBy(*ctxErr, callerCtx));
      }
      grace = base::Context::background().withTimeout(kCancelGrace);
      // Unsent statement bytes must go out before the server can answer.
      for (;;) {
        const int f = PQflush(pg);
        if (f == 0) break;
        if (f < 0 || !waitFor(pg, POLLIN | POLLOUT, *grace) || !PQconsumeInput(pg)) {
          broken_ = true;
          return base::fail(endedBy(*ctxErr, callerCtx));
        }
      }
    }
    if (auto w = awaitResult(grace ? *grace : ctx); !w) {
      if (broken_ || grace || !ctx.done()) {
        broken_ = true;
        return base::fail(ctxErr ? endedBy(*ctxErr, callerCtx) : w.error());
      }
      continue;  // ctx ended: cancel, then drain
    }
    const PgResultPtr res(PQgetResult(pg));
    if (res == nullptr) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!err) {
          appendRows(res.get(), out, bytes);
          gotResult = true;
          if (bytes > kMaxResultBytes) {
            // Whatever else is coming is not read: the statement is stopped
            // and the connection closed.
            (void)cancelStatement(pg, kCancelRequestTimeout);
            broken_ = true;
            return base::fail(fmt::format("db: the statement's rows exceed {} bytes", kMaxResultBytes));
          }
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH: broken_ = true; return base::fail("db: COPY is not supported");
      default:
        if (!err) err = serverError(res.get());
        break;
    }
  }
  if (PQstatus(pg) == CONNECTION_BAD) broken_ = true;
  if (err) {
    if (ctxErr && err->code() == kQueryCanceled) return base::fail(endedBy(*ctxErr, callerCtx));
    // The server's own statement_timeout, a little under the client's bound.
    if (!ctxErr && err->code() == kQueryCanceled && serverTimeout_.count() > 0 && !callerCtx.done()) {
      return base::fail(endedBy(base::errDeadlineExceeded(), callerCtx));
    }
    return base::fail(*err);
  }
  if (!gotResult) return base::fail("db: statement returned no result");
  return out;
}

}  // namespace db
