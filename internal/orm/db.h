// The mapper's database: a connection pool plus the statement pipeline.
//
// Every typed operation (create, find/first/count, update, remove) becomes a
// Statement that runs through one of four callback chains. Each chain is an
// ordered list of named callbacks that ends with the mapper's own step, which
// builds the SQL from the Statement and sends it with bound parameters:
//
//   create: "orm:before_create" (each row's BeforeCreate), [hooks], "orm:create"
//   query:  [hooks], "orm:query"     (find, first and count)
//   update: [hooks], "orm:update"
//   delete: [hooks], "orm:delete"    (soft delete where the table has deleted_at)
//
//   db.callbacks().query().before("orm:query").add("tenant:query", addTenantWhere);
//
// puts a hook immediately before the mapper's step, where it can read the
// statement's context and add conditions. A callback that sets an error ends
// the chain; the operation returns that error.
//
// Raw SQL (exec/query) and row-by-row reads (rows) pass no callback: they run
// exactly what they are given (rows() builds its SELECT from the metadata,
// with the soft-delete condition, and runs no hook).
//
// Conditions are SQL text with their own parameters numbered from $1
// ("tenant_id = $1"); the mapper renumbers them when it joins them with AND.
// Column names in conditions and orderBy are written by the program, never
// taken from input; every value travels as a bound parameter.
//
// Failed statements, and statements that take longer than 200 ms, are reported
// on standard output, one line each: elapsed time, error, SQL; never the
// parameter values.
//
// A Session runs operations either on the pool (a connection per statement)
// or pinned to one connection (DB::onConn), for advisory locks and
// transactions. DB is a Session on the pool that also owns the callbacks.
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
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/db/conn.h"
#include "internal/db/pool.h"
#include "internal/orm/table.h"

namespace orm {

// Statements slower than this are reported on standard output, unless the
// database is given another threshold (DB::setSlowThreshold).
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// `message` with the text of every value of at least four characters
// replaced by ***, longest value first, so that a value which contains a
// shorter one is replaced whole. Shorter values are left: they carry no
// secret and would garble the text. Server messages can quote the offending
// value ("invalid input syntax ...: \"...\""), so failure reports pass
// through it.
std::string redactValues(std::string message, std::vector<std::string_view> values);

// A WHERE condition: SQL text with parameters numbered from $1 within it.
struct Condition {
  std::string sql;
  std::vector<Value> params;
};
inline Condition cond(std::string sql, std::vector<Value> params = {}) {
  return Condition{std::move(sql), std::move(params)};
}

// One assignment of an UPDATE or of a conflict clause: column = value (bound)
// or column = expr (SQL text from the program, such as "NULL" or "now()").
struct Assignment {
  std::string column;
  Value value;
  std::optional<std::string> expr;
};
inline Assignment set(std::string column, Value value) { return Assignment{std::move(column), std::move(value), {}}; }
inline Assignment setExpr(std::string column, std::string expr) {
  return Assignment{std::move(column), std::nullopt, std::move(expr)};
}

// INSERT ... ON CONFLICT (columns) DO UPDATE SET c = excluded.c, ..., a = expr
// (or DO NOTHING).
struct OnConflict {
  std::vector<std::string> columns;        // the conflict target
  std::vector<std::string> updateColumns;  // taken from the proposed row
  std::vector<Assignment> assignments;     // further assignments
  bool doNothing = false;
};

// What a read, update or delete is about.
struct Query {
  std::vector<Condition> where;
  std::string orderBy;                // SQL text, e.g. "created_at DESC"
  std::optional<std::int64_t> limit;  // reads only
  bool withDeleted = false;           // also soft-deleted rows (no deleted_at condition)
  std::string alias;                  // FROM "table" AS "alias"; conditions qualify by it
};

enum class Op { Create, Query, Update, Delete };

class Session;

// One operation on its way through a chain. Hooks read ctx and table, and may
// add conditions (addWhere), change rows, or stop the statement (addError).
class Statement {
 public:
  Op op = Op::Query;
  base::Context ctx = base::Context::background();
  const Table* table = nullptr;  // the row type's metadata; nullptr when addressed by table name
  std::string tableName;         // the table as addressed
  std::string alias;             // empty: none
  std::vector<Condition> where;  // the caller's and the hooks' conditions, joined with AND
  bool withDeleted = false;
  bool count = false;  // a query that counts rows instead of reading them
  std::string orderBy;
  std::optional<std::int64_t> limit;
  std::vector<void*> rows;               // create: the rows (of table's row type)
  std::vector<Assignment> assignments;   // update
  std::optional<OnConflict> onConflict;  // create
  Session* session = nullptr;            // the session that runs it (the mapper's steps send through it)

  // Results, set by the mapper's step.
  std::optional<base::Error> error;
  std::int64_t rowsAffected = 0;
  db::Result result;  // query: the rows read; count: one row with the count
  std::string sql;    // the SQL that was sent

  // The name that qualifies columns: the alias, or else the table name.
  const std::string& qualifier() const { return alias.empty() ? tableName : alias; }
  // Adds a condition (parameters numbered from $1 within `sql`).
  void addWhere(std::string sql, std::vector<Value> params = {}) {
    where.push_back(Condition{std::move(sql), std::move(params)});
  }
  // Records the first error; the chain stops after the current callback.
  void addError(base::Error e) {
    if (!error) error = std::move(e);
  }
};

using Callback = std::function<void(Statement&)>;

// An ordered list of named callbacks. Names are unique within a chain.
class Chain {
 public:
  class Registration {
   public:
    // Inserts `fn` under `name` at the chosen place. Fails for a duplicate
    // name or an unknown anchor.
    base::Status add(std::string name, Callback fn);

   private:
    friend class Chain;
    Registration(Chain& chain, std::string anchor, bool before)
        : chain_(chain), anchor_(std::move(anchor)), before_(before) {}
    Chain& chain_;
    std::string anchor_;
    bool before_;
  };

  // Immediately before / after the callback called `name`.
  Registration before(std::string name) { return Registration(*this, std::move(name), true); }
  Registration after(std::string name) { return Registration(*this, std::move(name), false); }
  // At the end of the chain.
  base::Status add(std::string name, Callback fn);
  // Replaces the function of an existing callback.
  base::Status replace(const std::string& name, Callback fn) EXCLUDES(mu_);
  base::Status remove(const std::string& name) EXCLUDES(mu_);
  std::vector<std::string> names() const EXCLUDES(mu_);

  // Runs the callbacks in order until one sets an error.
  void run(Statement& stmt) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string name;
    Callback fn;
  };
  using List = std::vector<Entry>;
  base::Status insert(const std::string& anchor, bool before, std::string name, Callback fn) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::shared_ptr<const List> list_ GUARDED_BY(mu_) = std::make_shared<List>();  // copy on write
};

class Callbacks {
 public:
  Chain& create() { return create_; }
  Chain& query() { return query_; }
  Chain& update() { return update_; }
  Chain& del() { return delete_; }
  Chain& chain(Op op);

 private:
  Chain create_, query_, update_, delete_;
};

// Rows of a row-by-row read, scanned one at a time.
template <class T>
class Rows {
 public:
  explicit Rows(db::Result result) : result_(std::move(result)) {}
  // Moves to the next row; false when there is none.
  bool next() { return ++pos_ < result_.rows.size(); }
  // Fills `out` from the current row.
  base::Status scan(T& out) const { return tableOf<T>().scan(&out, result_.columns, result_.rows.at(pos_)); }
  const db::Result& raw() const { return result_; }

 private:
  db::Result result_;
  std::size_t pos_ = static_cast<std::size_t>(-1);
};

namespace detail {
// What a DB and all its sessions share (db.cpp).
struct Shared;
// Shifts the $n placeholders of `sql` by `offset`, leaving quoted literals
// and identifiers alone.
std::string renumber(std::string_view sql, int offset);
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

  // --- statements addressed by table name (hooks run, no row type, so no
  // soft-delete rule and no tenant scope) ---
  base::Result<db::Result> findIn(const base::Context& ctx, const std::string& table, Query q = {});
  base::Result<std::int64_t> countIn(const base::Context& ctx, const std::string& table, Query q = {});
  base::Result<std::int64_t> updateIn(const base::Context& ctx, const std::string& table, std::vector<Assignment> sets,
                                      Query q);
  base::Result<std::int64_t> removeIn(const base::Context& ctx, const std::string& table, Query q);

  // --- no hooks ---

  // Raw SQL with bound parameters: runs exactly `sql`, no chain, no
  // soft-delete rule.
  base::Result<db::Result> exec(const base::Context& ctx, std::string_view sql, const db::Params& params = {});
  base::Result<db::Result> query(const base::Context& ctx, std::string_view sql, const db::Params& params = {});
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

  // "name" with embedded quotes doubled.
  static std::string quoteIdent(std::string_view name);

 protected:
  friend class DB;
  Session(std::shared_ptr<detail::Shared> shared, db::Conn* conn) : shared_(std::move(shared)), conn_(conn) {}

  std::shared_ptr<detail::Shared> shared_;
  db::Conn* conn_ = nullptr;  // pinned connection, or nullptr for the pool

 private:
  // A statement on `table` (nullptr: addressed by name only) called `name`.
  static Statement newStatement(Op op, const base::Context& ctx, const Table* table, std::string name, Query q);
  template <class T>
  static Statement statementOf(Op op, const base::Context& ctx, Query q) {
    return newStatement(op, ctx, &tableOf<T>(), tableOf<T>().name(), std::move(q));
  }
  // Runs the statement's chain; returns its error.
  base::Status run(Statement& s);
  base::Result<std::int64_t> affected(Statement s);
  base::Result<std::int64_t> countImpl(Statement s);
  base::Result<db::Result> rowsImpl(const base::Context& ctx, const Table& t, Query q);

 public:
  // Sends one statement (pinned connection or pool), observed and reported;
  // no chain. The mapper's own steps send through it.
  base::Result<db::Result> send(const base::Context& ctx, std::string_view sql, const db::Params& params);
};

class DB : public Session {
 public:
  explicit DB(std::shared_ptr<db::Pool> pool);

  const std::shared_ptr<db::Pool>& pool() const;
  Callbacks& callbacks();

  // A session that runs every operation on `conn` (which must outlive it),
  // with this database's callbacks.
  Session onConn(db::PooledConn& conn) const;

  // Called with the SQL of every statement this database sends (all
  // sessions), before it goes out. For tests and statement counts.
  void setStatementObserver(std::function<void(std::string_view sql)> fn);

  // Statements of this database (all sessions) that take longer than
  // `threshold` are reported as slow; kSlowThreshold until set. 0 reports
  // every statement that succeeds.
  void setSlowThreshold(std::chrono::milliseconds threshold);
};

}  // namespace orm
