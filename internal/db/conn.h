// One PostgreSQL connection over libpq, with statements bounded by a Context.
//
// A Conn owns one PGconn in non-blocking mode. Every statement goes out with
// PQsendQueryParams: values travel as bound text parameters (NULL allowed),
// never spliced into the SQL. While a statement runs, the caller's thread
// waits on the connection's socket with poll() against the context's deadline
// and cancellation. When the context ends first, the statement is cancelled on
// the server (a cancel request through libpq's public API, itself bounded; see
// internal/db/cancel.h) and the connection is drained for a short grace
// period. The statement's own outcome, once drained, is what is reported: one
// that completed before the cancel arrived reports its result, one that the
// cancel stopped reports the context's error. A connection that does not
// drain, or that lost its server, is marked broken and must not be reused
// (the pool discards it).
//
// What the server sends is bounded: rows are read one at a time and a
// statement whose rows exceed kMaxResultBytes fails (the statement is
// cancelled and the connection closed), and so does one that makes the server
// send more than kMaxWireBytes on a TCP connection; every error text is cut to
// kMaxErrorTextBytes; notices are dropped from the moment the connection
// object exists, and the server is asked to send none below WARNING.
//
// Startup options: each connection asks the server for
// client_min_messages=warning and, when a statement bound is known at
// connection time, for a statement_timeout a little under it
// (serverStatementTimeout), so that the server ends a statement by itself
// even when no cancel reaches it. A bound set later is sent with set_config
// before the next statement. A pooler that refuses startup options ("unsupported
// startup parameter") is connected to again without them, and then no
// server-side bound is sent: behind a transaction pooler a session setting
// would reach other clients.
//
// Errors are base::Error values:
//   - server errors read "ERROR: <message> (SQLSTATE 23505)" and carry the
//     SQLSTATE as code();
//   - a context that ended reports base::errCanceled() or
//     base::errDeadlineExceeded() (test with Error::is);
//   - a statement ended by the connection's own bound (setStatementTimeout),
//     on either side, reads "statement exceeded <setting> (<bound>)", for
//     example "statement exceeded DB_STATEMENT_TIMEOUT (600 s)", code 57014;
//   - connection failures carry libpq's message with the connection string's
//     password removed (see redactPassword in internal/db/redact.h); a
//     connection string that libpq could not parse also has every quoted
//     value of the message masked (maskQuotedValues), and a string that looks
//     like a URL with a scheme libpq does not take is refused before anything
//     is sent (checkScheme).
//
// Thread safety: distinct objects safe; a shared Conn is unsafe (one statement
// at a time; the pool hands a Conn to one user at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace db {

// Owners of libpq's handles: PQfinish / PQclear when they go.
struct PgConnDeleter {
  void operator()(PGconn* pg) const;
};
struct PgResultDeleter {
  void operator()(PGresult* res) const;
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// How oneLine joins the lines of a text.
enum class LineJoin {
  // libpq's messages: the trailing line breaks and spaces go, and each line
  // break with the indentation after it becomes "; " (one line per host tried
  // reads "a; b").
  Message,
  // SQL text and what quotes it: every line break, carriage return and tab
  // becomes one space; nothing is dropped.
  Statement,
};
// `text` as one line, for an Error or a report line.
std::string oneLine(std::string_view text, LineJoin how);

// A bound parameter in text form; std::nullopt is SQL NULL. Numbers are passed
// as their decimal text (std::to_string), which PostgreSQL casts as needed.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// A text value of a result row; std::nullopt is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The outcome of one statement.
struct Result {
  std::vector<std::string> columns;  // column names, in select-list order
  std::vector<Row> rows;             // text values, one vector per row
  std::int64_t rowsAffected = 0;     // PQcmdTuples: rows inserted/updated/deleted/selected, 0 if none

  // Index of the column called `name`, or -1.
  int columnIndex(std::string_view name) const;
  // The first column of the first row; std::nullopt when there is no row or
  // the value is NULL.
  Value scalar() const;
};

// How often a wait on the server (a statement, a pool slot) wakes up to look
// at its context's cancellation.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{50};

// The grace period after a cancellation during which the connection must
// deliver the rest of the statement's results; otherwise it is marked broken.
inline constexpr std::chrono::milliseconds kCancelGrace{2000};
// The bound on a cancel request: connecting to the server, sending it, and
// waiting for the server to close the request's connection.
inline constexpr std::chrono::milliseconds kCancelRequestTimeout{5000};
// The bound on connecting and the ping when neither the connection string
// nor PGCONNECT_TIMEOUT sets connect_timeout.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// TCP keepalives, so that a server that is gone is noticed while a statement
// waits (about 30 s + 3 x 10 s); the connection string may set others.
inline constexpr std::chrono::seconds kKeepaliveIdle{30};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr int kKeepaliveCount = 3;

// The most bytes of rows one statement may return, counted as they are held
// in a Result (each value's length plus the size of a Value, plus the size of
// a Row per row). The largest honest answer of the tools is the catalogue
// snapshot of schema synchronisation, a few hundred KB of text.
inline constexpr std::size_t kMaxResultBytes = 16 << 20;
// On a TCP connection, the most bytes the server may send for one statement,
// or before the connection is ready (the kernel's count of bytes received),
// checked each time libpq has read what was there. libpq holds a message
// whole until it has all of it, so this count is what stops a single huge
// message (an error, a notice, a row) while it arrives; one that libpq reads
// in one go, as it may when the data keeps coming, is held whole (a few
// copies of it) before its text is cut. A Unix socket keeps no such count;
// there kMaxResultBytes and the time bounds hold.
inline constexpr std::size_t kMaxWireBytes = kMaxResultBytes + (1 << 20);
// Every error text from the server or libpq is cut to this many bytes, with
// a mark that says so (base::cutText).
inline constexpr std::size_t kMaxErrorTextBytes = 4096;
// The server's statement_timeout is the connection's bound less a tenth of it,
// at most kServerTimeoutMaxMargin, so the server gives up first.
inline constexpr std::chrono::milliseconds kServerTimeoutMaxMargin{1000};
// The setting that the tools read the statement bound from, named in the
// error of a statement that exceeded it.
inline constexpr std::string_view kStatementTimeoutSetting = "DB_STATEMENT_TIMEOUT";

// The statement_timeout sent to the server for a connection bound `d`
// (0 for none).
std::chrono::milliseconds serverStatementTimeout(std::chrono::milliseconds d);

// How a connection is opened.
struct ConnOptions {
  // The connection's statement bound (Conn::setStatementTimeout), sent in
  // the startup options. 0: none.
  std::chrono::milliseconds statementTimeout{0};
  std::string statementTimeoutSetting{kStatementTimeoutSetting};
};

class Conn {
 public:
  // Connects with `dsn` handed to libpq unchanged (a postgres:// URL or
  // keyword=value pairs; libpq's PG* environment defaults fill the rest), then
  // pings the server. The connection attempt and the ping are bounded by ctx
  // and by connect_timeout (kDefaultConnectTimeout when unset).
  static base::Result<std::unique_ptr<Conn>> open(const std::string& dsn, const base::Context& ctx,
                                                  const ConnOptions& options = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with bound parameters ($1, $2, ...); the result holds
  // the rows it read, if any.
  base::Result<Result> exec(const base::Context& ctx, std::string_view sql, const Params& params = {});

  // A cheap round trip ("SELECT 1") under ctx.
  base::Status ping(const base::Context& ctx);

  // True once the connection is unusable: lost server, failed drain after a
  // cancellation, protocol trouble. A broken Conn fails every statement.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // Not broken and not inside a transaction block: safe to hand to the next
  // user. The pool closes connections that are not reusable when given back.
  bool reusable() const;

  // The backend process id the server announced at connection start
  // (PQbackendPID; a pooler announces one of its own).
  int backendPID() const;

  // True when the process that serves statements is not the one announced at
  // connection start: a pooler stands between us and the server.
  bool viaPooler() const { return serverPID_ != 0 && serverPID_ != backendPID(); }
  // Inside a transaction block (or a failed one).
  bool inTransaction() const;

  // A bound on every statement on top of the caller's context: a server
  // that stops answering without closing the connection (which keepalives do
  // not notice) ends the statement there, cancelled on the server. The
  // server gets its own statement_timeout (serverStatementTimeout), sent
  // before the next statement when it differs from what it has. `setting`
  // names the bound in the error of a statement that exceeds it. 0: none.
  void setStatementTimeout(std::chrono::milliseconds d, std::string_view setting = kStatementTimeoutSetting);
  // Sets the server's lock_timeout for this session now (set_config, a
  // round trip under ctx); 0 turns it off. Inside a transaction block the
  // setting is undone if the transaction rolls back; SET LOCAL in the
  // transaction is the way to bound one transaction only. A statement that
  // waits longer for a lock fails with SQLSTATE 55P03.
  base::Status setLockTimeout(const base::Context& ctx, std::chrono::milliseconds d);
  // Whether the server accepted startup options on this connection (false
  // behind a pooler that refuses them; no server-side bound is sent then).
  bool serverBounds() const { return serverBounds_; }
  // When the connection was established (steady clock), for lifetime limits.
  base::Clock::time_point openedAt() const { return openedAt_; }

 private:
  Conn(PgConnPtr pg, std::string dsn);
  // libpq's last error on this connection, password removed, as one line.
  base::Error connError() const;
  // Marks the connection broken and returns connError().
  base::Error lost();
  // Sends the statement and its parameters, all of them.
  base::Status sendStatement(const base::Context& ctx, std::string_view sql, const Params& params);
  // Waits until the next result can be read without blocking.
  base::Status awaitResult(const base::Context& ctx);
  // Reads every result of the statement sent; the first error wins. When
  // ctx ends first, the statement is cancelled and drained, and its own
  // outcome decides (see the header comment).
  base::Result<Result> readResults(const base::Context& ctx, const base::Context& callerCtx);
  // The error for a statement that ctx ended: the statement bound by name
  // when it was the bound, otherwise the context's error.
  base::Error endedBy(const base::Error& ctxErr, const base::Context& callerCtx) const;
  // Sends the server-side statement_timeout when it is not what the server has.
  base::Status syncServerTimeout(const base::Context& ctx);

  PgConnPtr pg_;
  std::string dsn_;  // kept only to redact libpq messages
  base::Clock::time_point openedAt_;
  bool broken_ = false;
  std::chrono::milliseconds statementTimeout_{0};
  std::string statementTimeoutSetting_{kStatementTimeoutSetting};
  std::chrono::milliseconds serverTimeout_{0};  // the statement_timeout the server has
  bool serverBounds_ = true;
  std::int64_t wireStart_ = -1;  // bytesReceived when the statement went out
  int serverPID_ = 0;            // pg_backend_pid() as the ping at connection start read it; 0: unknown
};

}  // namespace db
