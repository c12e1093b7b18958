#include "internal/db/pool.h"

#include <algorithm>

namespace db {

using base::Clock;

namespace {

base::Error errPoolClosed() { return base::Error("db: the connection pool is closed"); }
}  // namespace

// One acquire() waiting its turn. It is served either with a connection that
// someone gave back, or with a slot (numOpen_ already counts it) in which it
// opens a new connection itself. Lives on the waiting thread's stack; all
// fields are guarded by Pool::mu_.
struct Pool::Waiter {
  base::CondVar cv;
  std::unique_ptr<Conn> conn;
  bool slot = false;
  bool served() const { return conn != nullptr || slot; }
};

// ---- PooledConn ----

PooledConn::PooledConn(PooledConn&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
  if (conn_ && pool_) pool_->putBack(std::move(conn_), false);
  conn_.reset();
  pool_.reset();
}

void PooledConn::discard() {
  if (conn_ && pool_) pool_->putBack(std::move(conn_), true);
  conn_.reset();
  pool_.reset();
}

// ---- Pool ----

Pool::Pool(std::string dsn) : dsn_(std::move(dsn)) {}

Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::create(std::string dsn) { return std::shared_ptr<Pool>(new Pool(std::move(dsn))); }

base::Result<std::shared_ptr<Pool>> Pool::open(std::string dsn, const base::Context& ctx,
                                               std::chrono::milliseconds statementTimeout) {
  auto pool = create(std::move(dsn));
  ConnOptions options;
  options.statementTimeout = std::max(statementTimeout, std::chrono::milliseconds::zero());
  auto conn = Conn::open(pool->dsn_, ctx, options);
  if (!conn) return base::fail(conn.error());
  base::MutexLock lock(pool->mu_);
  pool->statementTimeout_ = options.statementTimeout;
  pool->numOpen_ = 1;
  pool->idle_.push_back(std::move(*conn));
  return pool;
}

bool Pool::expired(const Conn& c) const {
  return maxLifetime_.count() > 0 && Clock::now() - c.openedAt() >= maxLifetime_;
}

void Pool::trimIdle(std::vector<std::unique_ptr<Conn>>& out) {
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    out.push_back(std::move(idle_.front()));  // the oldest returned goes first
    idle_.pop_front();
    --numOpen_;
  }
}

void Pool::grantWaiters() {
  while (!waiters_.empty() && hasFreeSlot()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = true;
    ++numOpen_;
    w->cv.notifyOne();
  }
}

std::unique_ptr<Conn> Pool::takeIdle(std::vector<std::unique_ptr<Conn>>& toClose) {
  // Newcomers never overtake waiters: with someone queued there is no idle
  // connection and no free slot anyway (both would have gone to the queue).
  while (waiters_.empty() && !idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (!c->reusable() || expired(*c)) {
      if (c->reusable()) ++lifetimeClosed_;
      --numOpen_;
      toClose.push_back(std::move(c));
      continue;
    }
    return c;
  }
  return nullptr;
}

base::Result<std::unique_ptr<Conn>> Pool::waitTurn(const base::Context& ctx,
                                                   std::vector<std::unique_ptr<Conn>>& toClose) {
  Waiter w;
  waiters_.push_back(&w);
  ++waitCount_;
  while (!w.served() && !closed_ && !ctx.done()) {
    auto until = Clock::now() + kCancelCheckInterval;
    if (auto d = ctx.deadline()) until = std::min(until, *d);
    (void)w.cv.waitUntil(mu_, until);
  }
  if (!w.served()) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    if (closed_) return base::fail(errPoolClosed());
    return base::fail(*ctx.err());
  }
  // Served, even if the context ended in the same instant: take it. We hold
  // either a connection or a slot; without a connection the caller opens one.
  std::unique_ptr<Conn> conn = std::move(w.conn);
  if (conn && expired(*conn)) {
    ++lifetimeClosed_;
    toClose.push_back(std::move(conn));  // its slot is ours: open a fresh one
  }
  return conn;
}

base::Result<PooledConn> Pool::acquire(const base::Context& ctx) {
  if (auto e = ctx.err()) return base::fail(*e);
  std::vector<std::unique_ptr<Conn>> toClose;  // closed after the lock is released
  std::unique_ptr<Conn> conn;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::fail(errPoolClosed());
    conn = takeIdle(toClose);
    bool slot = false;
    if (!conn && waiters_.empty() && hasFreeSlot()) {
      ++numOpen_;
      slot = true;
    }
    if (!conn && !slot) {
      auto served = waitTurn(ctx, toClose);
      if (!served) return base::fail(served.error());
      conn = std::move(*served);
    }
  }
  toClose.clear();

  if (conn) return PooledConn(shared_from_this(), std::move(conn));
  return openInSlot(ctx);
}

base::Result<PooledConn> Pool::openInSlot(const base::Context& ctx) {
  ConnOptions options;
  {
    base::MutexLock lock(mu_);
    options.statementTimeout = statementTimeout_;
  }
  auto opened = Conn::open(dsn_, ctx, options);
  if (!opened) {
    base::MutexLock lock(mu_);
    --numOpen_;
    grantWaiters();
    return base::fail(opened.error());
  }
  {
    base::MutexLock lock(mu_);
    (*opened)->setStatementTimeout(statementTimeout_);
  }
  return PooledConn(shared_from_this(), std::move(*opened));
}

void Pool::putBack(std::unique_ptr<Conn> conn, bool discard) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    base::MutexLock lock(mu_);
    bool old = expired(*conn);
    if (discard || !conn->reusable() || old || closed_ || (maxOpen_ > 0 && numOpen_ > maxOpen_)) {
      if (old && !discard && conn->reusable()) ++lifetimeClosed_;
      --numOpen_;
      toClose.push_back(std::move(conn));
      grantWaiters();
    } else if (!waiters_.empty()) {
      conn->setStatementTimeout(statementTimeout_);
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->conn = std::move(conn);
      w->cv.notifyOne();
    } else if (static_cast<int>(idle_.size()) < maxIdle_) {
      conn->setStatementTimeout(statementTimeout_);
      idle_.push_back(std::move(conn));
    } else {
      --numOpen_;
      toClose.push_back(std::move(conn));
    }
  }
}

base::Result<Result> Pool::exec(const base::Context& ctx, std::string_view sql, const Params& params) {
  auto conn = acquire(ctx);
  if (!conn) return base::fail(conn.error());
  return (*conn)->exec(ctx, sql, params);
}

void Pool::setMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  base::MutexLock lock(mu_);
  maxOpen_ = std::max(n, 0);
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
    maxIdle_ = maxOpen_;
    trimIdle(toClose);
  }
  grantWaiters();
}

void Pool::setMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  base::MutexLock lock(mu_);
  maxIdle_ = std::max(n, 0);
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  trimIdle(toClose);
}

void Pool::setConnMaxLifetime(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  maxLifetime_ = std::max(d, std::chrono::nanoseconds::zero());
}

void Pool::setStatementTimeout(std::chrono::milliseconds d) {
  base::MutexLock lock(mu_);
  statementTimeout_ = std::max(d, std::chrono::milliseconds::zero());
  // Idle connections are ours alone; those in use take it when given back.
  for (auto& c : idle_) c->setStatementTimeout(statementTimeout_);
}

PoolStats Pool::stats() const {
  base::MutexLock lock(mu_);
  PoolStats s;
  s.maxOpen = maxOpen_;
  s.open = numOpen_;
  s.idle = static_cast<int>(idle_.size());
  s.inUse = numOpen_ - s.idle;
  s.waitCount = waitCount_;
  s.lifetimeClosed = lifetimeClosed_;
  return s;
}

void Pool::close() {
  std::deque<std::unique_ptr<Conn>> toClose;
  base::MutexLock lock(mu_);
  closed_ = true;
  numOpen_ -= static_cast<int>(idle_.size());
  toClose.swap(idle_);
  for (Waiter* w : waiters_) w->cv.notifyOne();
}

}  // namespace db
