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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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
  // first idle connection. Fails with the connection's error.
  static base::Result<std::shared_ptr<Pool>> open(std::string dsn,
                                                  const base::Context& ctx = base::Context::background());

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes one connection for exclusive use: an idle one, a new one while
  // fewer than maxOpen are open, or else waits its turn for one given back.
  // Fails with the context's error (errDeadlineExceeded / errCanceled) when it
  // ends first, or with the connection error of a new connection.
  base::Result<PooledConn> acquire(const base::Context& ctx);

  // acquire + one statement + give back.
  base::Result<Result> exec(const base::Context& ctx, std::string_view sql, const Params& params = {});
  base::Result<Result> query(const base::Context& ctx, std::string_view sql, const Params& params = {});

  // n <= 0: unlimited. Lowers maxIdle when it is above n.
  void setMaxOpenConns(int n);
  // n <= 0: keep no idle connections. Never above maxOpen.
  void setMaxIdleConns(int n);
  // d <= 0: connections never retire for their age.
  void setConnMaxLifetime(std::chrono::nanoseconds d);
  // A bound on every statement of every connection (Conn::setStatementTimeout),
  // those open now and those opened later. d <= 0: none.
  void setStatementTimeout(std::chrono::milliseconds d);

  PoolStats stats() const;
  // Closes the idle connections; connections in use close when given back.
  // Later acquires fail with "sql: database is closed".
  void close();

 private:
  struct Waiter;
  explicit Pool(std::string dsn);
  friend class PooledConn;
  void putBack(std::unique_ptr<Conn> conn, bool discard);
  bool expired(const Conn& c) const;                       // requires mu_
  void trimIdle(std::vector<std::unique_ptr<Conn>>& out);  // requires mu_
  void grantWaiters();                                     // requires mu_: hands free slots to waiters, in order

  const std::string dsn_;

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  std::chrono::nanoseconds maxLifetime_{0};
  std::chrono::milliseconds statementTimeout_{0};
  int numOpen_ = 0;                         // idle + handed out + being opened (a reserved slot)
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently returned at the back
  std::deque<Waiter*> waiters_;             // FIFO
  std::int64_t waitCount_ = 0;
  std::int64_t lifetimeClosed_ = 0;
  bool closed_ = false;
};

}  // namespace db
