// A connection pool over db::Conn.
//
// The pool opens connections on demand up to maxOpen (unlimited until set),
// keeps at most maxIdle of them idle (default 2, never more than maxOpen), and
// retires a connection once it is older than the lifetime (none until set),
// checked when it is taken out and when it is given back. acquire() waits for
// a free slot until the context's deadline or cancellation; waiters are served
// first come, first served. A connection is handed out as a PooledConn, which
// gives it back on destruction; discard() closes it instead. Broken
// connections (db::Conn::broken) are always closed, never reused.
//
// Pools are shared through std::shared_ptr: a PooledConn keeps its pool alive.
//
// Thread safety: a Pool is safe for concurrent use from any number of threads.
// A PooledConn is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/db/conn.h"

namespace db {

class Pool;

// Exclusive use of one pooled connection. Movable, not copyable.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Closes the connection instead of giving it back (for example when an
  // advisory unlock failed and the session may still hold the lock).
  void discard();
  // Gives the connection back now (the destructor does this otherwise).
  void release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolStats {
  int maxOpen = 0;  // 0 = unlimited
  int open = 0;     // connections open (idle + in use + being opened)
  int idle = 0;
  int inUse = 0;
  std::int64_t waitCount = 0;       // acquires that had to wait for a slot
  std::int64_t lifetimeClosed = 0;  // connections retired for their age
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A pool that connects with `dsn` (passed to libpq unchanged) on demand.
  static std::shared_ptr<Pool> create(std::string dsn);
  // create() plus one connection opened and pinged under ctx, kept as the
  // first idle connection. Fails with the connection's error. A statement
  // bound given here (setStatementTimeout) reaches the first connection in
  // its startup options, which saves the round trip that setting it later
  // takes on that connection.
  static base::Result<std::shared_ptr<Pool>> open(std::string dsn,
                                                  const base::Context& ctx = base::Context::background(),
                                                  std::chrono::milliseconds statementTimeout = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes one connection for exclusive use: an idle one, a new one while
  // fewer than maxOpen are open, or else waits its turn for one given back.
  // Fails with the context's error (errDeadlineExceeded / errCanceled) when it
  // ends first, or with the connection error of a new connection.
  base::Result<PooledConn> acquire(const base::Context& ctx) EXCLUDES(mu_);

  // acquire + one statement + give back.
  base::Result<Result> exec(const base::Context& ctx, std::string_view sql, const Params& params = {});

  // n <= 0: unlimited. Lowers maxIdle when it is above n.
  void setMaxOpenConns(int n) EXCLUDES(mu_);
  // n <= 0: keep no idle connections. Never above maxOpen.
  void setMaxIdleConns(int n) EXCLUDES(mu_);
  // d <= 0: connections never retire for their age.
  void setConnMaxLifetime(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // A bound on every statement of every connection (Conn::setStatementTimeout),
  // those open now and those opened later; connections opened later get the
  // server's statement_timeout in their startup options, those open now before
  // their next statement. d <= 0: none.
  void setStatementTimeout(std::chrono::milliseconds d) EXCLUDES(mu_);

  PoolStats stats() const EXCLUDES(mu_);
  // Closes the idle connections; connections in use close when given back.
  // Later acquires fail with "db: the connection pool is closed".
  void close() EXCLUDES(mu_);

 private:
  struct Waiter;
  explicit Pool(std::string dsn);
  friend class PooledConn;
  void putBack(std::unique_ptr<Conn> conn, bool discard) EXCLUDES(mu_);
  bool expired(const Conn& c) const REQUIRES(mu_);
  bool hasFreeSlot() const REQUIRES(mu_) { return maxOpen_ <= 0 || numOpen_ < maxOpen_; }
  // An idle connection fit for reuse, the most recently returned first; the
  // unfit ones met on the way go to `toClose`. None while others wait.
  std::unique_ptr<Conn> takeIdle(std::vector<std::unique_ptr<Conn>>& toClose) REQUIRES(mu_);
  // Queues behind the other waiters until served: a connection, or nullptr
  // for a slot (counted in numOpen_) in which the caller opens one. Fails
  // when the pool closes or ctx ends first.
  base::Result<std::unique_ptr<Conn>> waitTurn(const base::Context& ctx, std::vector<std::unique_ptr<Conn>>& toClose)
      REQUIRES(mu_);
  // Opens a connection in the slot the caller holds; gives the slot up when
  // that fails.
  base::Result<PooledConn> openInSlot(const base::Context& ctx) EXCLUDES(mu_);
  void trimIdle(std::vector<std::unique_ptr<Conn>>& out) REQUIRES(mu_);
  void grantWaiters() REQUIRES(mu_);  // hands free slots to waiters, in order

  const std::string dsn_;

  mutable base::Mutex mu_;
  int maxOpen_ GUARDED_BY(mu_) = 0;
  int maxIdle_ GUARDED_BY(mu_) = 2;
  std::chrono::nanoseconds maxLifetime_ GUARDED_BY(mu_){0};
  std::chrono::milliseconds statementTimeout_ GUARDED_BY(mu_){0};
  int numOpen_ GUARDED_BY(mu_) = 0;                         // idle + handed out + being opened (a reserved slot)
  std::deque<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);  // most recently returned at the back
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);             // FIFO
  std::int64_t waitCount_ GUARDED_BY(mu_) = 0;
  std::int64_t lifetimeClosed_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace db
