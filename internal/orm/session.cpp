/*
 * Carries mapper operations to the database. Typed operations become a Statement that runs through
 * the callback chain of its kind, while raw SQL, row reads and transaction control bypass the
 * chains. Statements sent from here go through send(), which chooses the pinned connection or the
 * pool and passes the statement log. A DB and its sessions share one state, so a callback or
 * observer set on the DB applies to them all.
 */
#include "internal/orm/session.h"

#include "internal/orm/field_codec.h"
#include "internal/orm/steps.h"

namespace orm {

namespace detail {

// Held by shared_ptr in the DB and each of its sessions, so it lives until the last of them is
// gone.
struct DatabaseState {
  std::shared_ptr<db::Pool> pool;
  Callbacks callbacks;
  StatementLog log;
};

}  // namespace detail

base::Result<db::Result> Session::send(const base::Context& ctx, std::string_view sql, const db::Params& params) {
  return state_->log.run(sql, params, [&]() -> base::Result<db::Result> {
    return conn_ ? conn_->exec(ctx, sql, params) : state_->pool->exec(ctx, sql, params);
  });
}

Statement Session::newStatement(Op op, const base::Context& ctx, const Table& table, Query q) {
  Statement s;
  s.op = op;
  // Only the address is kept, so the table must outlive the statement.
  s.ctx = ctx;
  s.table = &table;
  s.tableName = table.name();
  s.alias = std::move(q.alias);
  s.where = std::move(q.where);
  s.withDeleted = q.withDeleted;
  s.orderBy = std::move(q.orderBy);
  s.limit = q.limit;
  return s;
}

base::Status Session::run(Statement& s) {
  // Set before the chain starts, so that its steps send on this session and therefore on its
  // pinned connection, if any.
  s.session = this;
  state_->callbacks.chain(s.op).run(s);
  if (s.error) return base::fail(*s.error);
  return {};
}

base::Result<std::int64_t> Session::affected(Statement s) {
  if (auto st = run(s); !st) return base::fail(st.error());
  return s.rowsAffected;
}

base::Result<std::int64_t> Session::countImpl(Statement s) {
  s.count = true;
  if (auto st = run(s); !st) return base::fail(st.error());
  auto v = s.result.scalar();
  std::int64_t n = 0;
  // The count arrives as text; a value that does not parse as a 64-bit integer is returned as an
  // error.
  if (auto st = detail::fromText(v, n); !st) return base::fail(st.error());
  return n;
}

base::Result<db::Result> Session::exec(const base::Context& ctx, std::string_view sql, const db::Params& params) {
  return send(ctx, sql, params);
}

base::Result<db::Result> Session::rowsImpl(const base::Context& ctx, const Table& t, Query q) {
  // Built like a query, but sent directly: no chain runs.
  Statement s = newStatement(Op::Query, ctx, t, std::move(q));
  // run() normally sets this, but it is bypassed here.
  s.session = this;
  queryStep(s);
  if (s.error) return base::fail(*s.error);
  return std::move(s.result);
}

base::Status Session::transaction(const base::Context& ctx, const std::function<base::Status(Session&)>& fn) {
  if (!conn_) return base::fail("orm: a transaction needs a session pinned to one connection");
  if (conn_->inTransaction()) {
    // Deeper nesting reuses the name: PostgreSQL lets a newer savepoint hide an older one, so
    // release and rollback act on the innermost.
    if (auto r = send(ctx, "SAVEPOINT orm_savepoint", {}); !r) return base::fail(r.error());
    base::Status result = fn(*this);
    if (!result) {
      const auto bound = base::Context::background().withTimeout(kSavepointRollbackTimeout);
      // ROLLBACK TO undoes the work but keeps the savepoint itself, so RELEASE must follow to
      // remove it.
      if (!send(bound, "ROLLBACK TO SAVEPOINT orm_savepoint", {}) ||
          !send(bound, "RELEASE SAVEPOINT orm_savepoint", {})) {
        conn_->markBroken();
      }
      return result;
    }
    if (auto r = send(ctx, "RELEASE SAVEPOINT orm_savepoint", {}); !r) return base::fail(r.error());
    return {};
  }
  if (auto r = send(ctx, "BEGIN", {}); !r) return base::fail(r.error());
  base::Status result = fn(*this);
  if (!result) {
    // Roll back even when the caller's context has ended.
    auto rb = send(base::Context::background().withTimeout(kRollbackTimeout), "ROLLBACK", {});
    // The caller gets the body's error even when the rollback fails too.
    if (!rb) conn_->markBroken();
    return result;
  }
  if (auto r = send(ctx, "COMMIT", {}); !r) {
    (void)send(base::Context::background().withTimeout(kRollbackTimeout), "ROLLBACK", {});
    return base::fail(r.error());
  }
  return {};
}

base::Status Session::withConn(const base::Context& ctx, const std::function<base::Status(Session&)>& fn) {
  if (conn_) return fn(*this);
  if (!state_->pool) return base::fail("orm: no connection pool");
  // This local keeps the connection until fn returns, so fn must not keep the pinned session for
  // later use.
  auto conn = state_->pool->acquire(ctx);
  if (!conn) return base::fail(conn.error());
  Session pinned(state_, conn->get());
  return fn(pinned);
}

DB::DB(std::shared_ptr<db::Pool> pool, StatementReports reports)
    : Session(std::make_shared<detail::DatabaseState>(), nullptr) {
  state_->pool = std::move(pool);
  state_->log.setReports(std::move(reports));
  addMapperSteps(state_->callbacks);
}

const std::shared_ptr<db::Pool>& DB::pool() const { return state_->pool; }

Callbacks& DB::callbacks() { return state_->callbacks; }

Session DB::onConn(db::PooledConn& conn) const { return Session(state_, conn.get()); }

void DB::setStatementObserver(std::function<void(std::string_view sql)> fn) { state_->log.setObserver(std::move(fn)); }

void DB::setStatementReports(StatementReports reports) { state_->log.setReports(std::move(reports)); }

}  // namespace orm
