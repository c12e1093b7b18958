// The mapper's sessions: typed operations through the chains, raw SQL, row
// by row reads and transactions, on the pool or pinned to one connection.
//
// A Session runs operations either on the pool (a connection per statement)
// or pinned to one connection (DB::onConn), for advisory locks and
// transactions. DB is a Session on the pool that also owns the callbacks and
// the statement log that all its sessions share.
//
// Thread safety: a DB and its pool are safe for concurrent use; callbacks may
// be registered at any time (each statement runs the chains as they stood
// when it started), though normally before the handle is shared. A pinned
// Session is used by one thread at a time, as its connection is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/db/conn.h"
#include "internal/db/pool.h"
#include "internal/orm/chain.h"
#include "internal/orm/statement.h"
#include "internal/orm/statement_log.h"
#include "internal/orm/table.h"

namespace orm {

// The bound on undoing a savepoint after the body inside it failed (ROLLBACK
// TO SAVEPOINT, then RELEASE SAVEPOINT), each statement on its own. It holds
// even when the caller's context has ended; a connection that cannot undo
// the savepoint within it is marked broken.
inline constexpr std::chrono::seconds kSavepointRollbackTimeout{5};
// The bound on the ROLLBACK after a transaction's body or its COMMIT failed.
// It holds even when the caller's context has ended; a connection whose
// ROLLBACK after a failed body fails is marked broken.
inline constexpr std::chrono::seconds kRollbackTimeout{5};

// Rows of a row-by-row read, scanned one at a time.
template <class T>
class Rows {
 public:
  explicit Rows(db::Result result) : result_(std::move(result)) {}
  // Moves to the next row; false when there is none.
  bool next() { return ++pos_ < result_.rows.size(); }
  // Fills `out` from the current row.
  base::Status scan(T& out) const { return tableOf<T>().scan(&out, result_.columns, result_.rows.at(pos_)); }

 private:
  db::Result result_;
  std::size_t pos_ = static_cast<std::size_t>(-1);
};

namespace detail {
// What a DB and all its sessions share: the pool, the callbacks and the
// statement log (session.cpp).
struct DatabaseState;
}  // namespace detail

class Session {
 public:
  // --- typed operations (through the chains) ---

  // Inserts one row / several rows in one statement. Runs BeforeCreate and
  // the create hooks, sets created_at/updated_at when zero. The rows keep the
  // values the chain gave them (ids, times, stamped fields).
  template <class T>
  base::Status create(const base::Context& ctx, T& row, std::optional<OnConflict> conflict = {}) {
    Statement s = statementOf<T>(Op::Create, ctx, {});
    s.rows.push_back(&row);
    s.onConflict = std::move(conflict);
    return run(s);
  }
  template <class T>
  base::Status create(const base::Context& ctx, std::vector<T>& rows, std::optional<OnConflict> conflict = {}) {
    Statement s = statementOf<T>(Op::Create, ctx, {});
    for (T& r : rows) s.rows.push_back(&r);
    s.onConflict = std::move(conflict);
    return run(s);
  }

  // Reads the live rows that match (every row without conditions).
  template <class T>
  base::Result<std::vector<T>> find(const base::Context& ctx, Query q = {}) {
    Statement s = statementOf<T>(Op::Query, ctx, std::move(q));
    if (auto st = run(s); !st) return base::fail(st.error());
    std::vector<T> out(s.result.rows.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (auto st = tableOf<T>().scan(&out[i], s.result.columns, s.result.rows[i]); !st) return base::fail(st.error());
    }
    return out;
  }
  // The first matching row by primary key (or q.orderBy), or none.
  template <class T>
  base::Result<std::optional<T>> first(const base::Context& ctx, Query q = {}) {
    if (q.orderBy.empty() && tableOf<T>().primaryKey()) q.orderBy = quoteIdent(tableOf<T>().primaryKey()->name);
    q.limit = 1;
    auto rows = find<T>(ctx, std::move(q));
    if (!rows) return base::fail(rows.error());
    if (rows->empty()) return std::optional<T>{};
    return std::optional<T>{std::move(rows->front())};
  }
  template <class T>
  base::Result<std::int64_t> count(const base::Context& ctx, Query q = {}) {
    return countImpl(statementOf<T>(Op::Query, ctx, std::move(q)));
  }
  // UPDATE ... SET assignments (and updated_at = now) WHERE live and matching.
  // Returns the number of rows changed.
  template <class T>
  base::Result<std::int64_t> update(const base::Context& ctx, std::vector<Assignment> sets, Query q) {
    Statement s = statementOf<T>(Op::Update, ctx, std::move(q));
    s.assignments = std::move(sets);
    return affected(s);
  }
  // Soft delete (deleted_at = now where live), or a real DELETE for a table
  // without deleted_at. Returns the number of rows affected.
  template <class T>
  base::Result<std::int64_t> remove(const base::Context& ctx, Query q) {
    return affected(statementOf<T>(Op::Delete, ctx, std::move(q)));
  }

  // --- no hooks ---

  // Raw SQL with bound parameters: runs exactly `sql`, no chain, no
  // soft-delete rule; the result holds the rows it read, if any.
  base::Result<db::Result> exec(const base::Context& ctx, std::string_view sql, const db::Params& params = {});
  // A row-by-row read of T: SELECT by the metadata with the soft-delete
  // condition unless q.withDeleted; no hook runs.
  template <class T>
  base::Result<Rows<T>> rows(const base::Context& ctx, Query q = {}) {
    auto r = rowsImpl(ctx, tableOf<T>(), std::move(q));
    if (!r) return base::fail(r.error());
    return Rows<T>(std::move(*r));
  }

  // Runs fn between BEGIN and COMMIT on a pinned session (ROLLBACK when fn
  // fails; fn's error is returned). Inside a transaction already, fn runs in
  // a savepoint instead (released, or rolled back to when fn fails). Fails on
  // a session that is not pinned.
  base::Status transaction(const base::Context& ctx, const std::function<base::Status(Session&)>& fn);
  // Runs fn on a session pinned to one connection: this session when it is
  // pinned, else a connection taken from the pool (under ctx) for the call and
  // given back afterwards (closed instead if it broke). Returns fn's outcome,
  // or the error of taking the connection.
  base::Status withConn(const base::Context& ctx, const std::function<base::Status(Session&)>& fn);

  // True when pinned to one connection.
  bool pinned() const { return conn_ != nullptr; }
  // True when pinned to a connection inside a transaction block.
  bool inTransaction() const { return conn_ != nullptr && conn_->inTransaction(); }

  // Sends one statement (pinned connection or pool) through the statement
  // log; no chain. The mapper's own steps send through it.
  base::Result<db::Result> send(const base::Context& ctx, std::string_view sql, const db::Params& params);

 protected:
  friend class DB;
  Session(std::shared_ptr<detail::DatabaseState> state, db::Conn* conn) : state_(std::move(state)), conn_(conn) {}

  std::shared_ptr<detail::DatabaseState> state_;
  db::Conn* conn_ = nullptr;  // pinned connection, or nullptr for the pool

 private:
  static Statement newStatement(Op op, const base::Context& ctx, const Table& table, Query q);
  template <class T>
  static Statement statementOf(Op op, const base::Context& ctx, Query q) {
    return newStatement(op, ctx, tableOf<T>(), std::move(q));
  }
  // Runs the statement's chain; returns its error.
  base::Status run(Statement& s);
  base::Result<std::int64_t> affected(Statement s);
  base::Result<std::int64_t> countImpl(Statement s);
  base::Result<db::Result> rowsImpl(const base::Context& ctx, const Table& t, Query q);
};

class DB : public Session {
 public:
  // A database over `pool`, with the mapper's own steps in its chains and
  // its statement reports going where `reports` says (nowhere by default).
  explicit DB(std::shared_ptr<db::Pool> pool, StatementReports reports = {});

  const std::shared_ptr<db::Pool>& pool() const;
  Callbacks& callbacks();

  // A session that runs every operation on `conn` (which must outlive it),
  // with this database's callbacks.
  Session onConn(db::PooledConn& conn) const;

  // Called with the SQL of every statement this database sends (all
  // sessions), before it goes out. For tests and statement counts.
  void setStatementObserver(std::function<void(std::string_view sql)> fn);

  // Where the reports of this database's statements (all sessions) go from
  // now on, and their slow threshold.
  void setStatementReports(StatementReports reports);
};

}  // namespace orm
