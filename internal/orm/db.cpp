#include "internal/orm/db.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/mask.h"
#include "base/quote.h"

namespace orm {

namespace detail {

// What a DB and all its sessions share.
struct Shared {
  std::shared_ptr<db::Pool> pool;
  Callbacks callbacks;
  base::Mutex mu;
  std::function<void(std::string_view)> observer GUARDED_BY(mu);
  std::chrono::milliseconds slowThreshold GUARDED_BY(mu) = kSlowThreshold;
};

}  // namespace detail

// --- chains ---

base::Status Chain::Registration::add(std::string name, Callback fn) {
  return chain_.insert(anchor_, before_, std::move(name), std::move(fn));
}

base::Status Chain::insert(const std::string& anchor, bool before, std::string name, Callback fn) {
  base::MutexLock lock(mu_);
  auto list = std::make_shared<List>(*list_);
  for (const Entry& e : *list) {
    if (e.name == name) return base::fail("orm: callback " + base::quote(name) + " is already registered");
  }
  auto it = list->end();
  if (!anchor.empty()) {
    it = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.name == anchor; });
    if (it == list->end()) return base::fail("orm: callback " + base::quote(anchor) + " not found");
    if (!before) ++it;
  }
  list->insert(it, Entry{std::move(name), std::move(fn)});
  list_ = std::move(list);
  return {};
}

base::Status Chain::add(std::string name, Callback fn) { return insert("", false, std::move(name), std::move(fn)); }

base::Status Chain::replace(const std::string& name, Callback fn) {
  base::MutexLock lock(mu_);
  auto list = std::make_shared<List>(*list_);
  for (Entry& e : *list) {
    if (e.name == name) {
      e.fn = std::move(fn);
      list_ = std::move(list);
      return {};
    }
  }
  return base::fail("orm: callback " + base::quote(name) + " not found");
}

base::Status Chain::remove(const std::string& name) {
  base::MutexLock lock(mu_);
  auto list = std::make_shared<List>(*list_);
  auto it = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.name == name; });
  if (it == list->end()) return base::fail("orm: callback " + base::quote(name) + " not found");
  list->erase(it);
  list_ = std::move(list);
  return {};
}

std::vector<std::string> Chain::names() const {
  std::shared_ptr<const List> list;
  {
    base::MutexLock lock(mu_);
    list = list_;
  }
  std::vector<std::string> out;
  for (const Entry& e : *list) out.push_back(e.name);
  return out;
}

void Chain::run(Statement& stmt) const {
  std::shared_ptr<const List> list;
  {
    base::MutexLock lock(mu_);
    list = list_;
  }
  for (const Entry& e : *list) {
    if (stmt.error) return;
    e.fn(stmt);
  }
}

Chain& Callbacks::chain(Op op) {
  switch (op) {
    case Op::Create: return create_;
    case Op::Query: return query_;
    case Op::Update: return update_;
    case Op::Delete: return delete_;
  }
  return query_;
}

// --- SQL building ---

namespace detail {

std::string renumber(std::string_view sql, int offset) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted literal or identifier; a doubled quote stays inside it.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      size_t end = std::min(j + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    bool identBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
    if (c == '$' && !identBefore && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      int n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) n = n * 10 + (sql[j++] - '0');
      out += fmt::format("${}", n + offset);
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace detail

namespace {

using detail::renumber;

std::string whereClause(const Statement& s, db::Params& params) {
  std::vector<std::string> parts;
  for (const Condition& c : s.where) {
    int offset = static_cast<int>(params.size());
    parts.push_back(fmt::format("({})", renumber(c.sql, offset)));
    params.insert(params.end(), c.params.begin(), c.params.end());
  }
  if (s.table && s.table->softDelete() && !s.withDeleted) {
    parts.push_back(Session::quoteIdent(s.qualifier()) + ".\"deleted_at\" IS NULL");
  }
  if (parts.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " AND ";
    out += parts[i];
  }
  return out;
}

std::string fromClause(const Statement& s) {
  std::string out = Session::quoteIdent(s.tableName);
  if (!s.alias.empty()) out += " AS " + Session::quoteIdent(s.alias);
  return out;
}

std::string paramRef(db::Params& params, Value v) {
  params.push_back(std::move(v));
  return fmt::format("${}", params.size());
}

bool isZero(const Column& c, const Value& text) {
  if (!text) return true;
  switch (c.kind) {
    case FieldKind::String: return text->empty();
    case FieldKind::Int64:
    case FieldKind::Double: return *text == "0";
    case FieldKind::Bool: return *text == "false";
    case FieldKind::Time:
    case FieldKind::OptTime: return false;
  }
  return false;
}

base::Status checkColumn(const Statement& s, const std::string& column) {
  if (s.table && !s.table->column(column)) {
    return base::fail(fmt::format("orm: {} has no column {}", s.tableName, column));
  }
  return {};
}

std::string assignmentSQL(const Assignment& a, db::Params& params) {
  std::string lhs = Session::quoteIdent(a.column) + " = ";
  if (a.expr) return lhs + *a.expr;
  return lhs + paramRef(params, a.value);
}

// The mapper's own steps.

void stepBeforeCreate(Statement& s) {
  if (!s.table) return;
  for (void* row : s.rows) {
    if (auto st = s.table->beforeCreate(row); !st) {
      s.addError(st.error());
      return;
    }
  }
}

// Sets the automatic times (created_at, updated_at) that the caller left zero.
base::Status stampTimes(const Table& t, const std::vector<void*>& rows) {
  Time stamp = now();
  for (void* row : rows) {
    for (const Column& c : t.columns()) {
      if (!(c.autoCreateTime || c.autoUpdateTime) || c.kind != FieldKind::Time) continue;
      auto v = c.get(row);
      Time cur{};
      (void)detail::fromText(v, cur);
      if (cur == Time{}) {
        if (auto st = c.set(row, detail::toText(stamp)); !st) return st;
      }
    }
  }
  return {};
}

// The columns of an INSERT and those its RETURNING reads back.
struct InsertColumns {
  std::vector<const Column*> sent;
  std::vector<const Column*> returning;
};

// All declared columns, except an auto-numbered key that every row leaves at
// 0 (the server numbers it, and RETURNING reads it back).
InsertColumns insertColumns(const Table& t, const std::vector<void*>& rows) {
  InsertColumns out;
  for (const Column& c : t.columns()) {
    if (c.primaryKey && c.type.kind == SqlKind::Bigserial) {
      bool allZero = std::all_of(rows.begin(), rows.end(), [&](void* r) { return isZero(c, c.get(r)); });
      if (allZero) {
        out.returning.push_back(&c);
        continue;
      }
    }
    out.sent.push_back(&c);
  }
  return out;
}

std::string quotedNames(const std::vector<const Column*>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ",";
    out += Session::quoteIdent(cols[i]->name);
  }
  return out;
}

// "(...),(...)" with one bound value per sent column; a zero value of a
// column with a default takes the default, which RETURNING then reads back.
std::string valuesList(const std::vector<void*>& rows, InsertColumns& cols, db::Params& params) {
  std::string sql;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) sql += ",";
    sql += "(";
    for (size_t i = 0; i < cols.sent.size(); ++i) {
      const Column* c = cols.sent[i];
      if (i) sql += ",";
      Value v = c->get(rows[r]);
      if (c->defaultSQL && isZero(*c, v)) {
        sql += "DEFAULT";
        if (std::find(cols.returning.begin(), cols.returning.end(), c) == cols.returning.end()) {
          cols.returning.push_back(c);
        }
      } else {
        sql += paramRef(params, std::move(v));
      }
    }
    sql += ")";
  }
  return sql;
}

// " SET a = excluded.a, ..., b = expr" of a conflict clause that updates.
base::Result<std::string> conflictSets(const Statement& s, const OnConflict& oc, db::Params& params) {
  std::string sql = " DO UPDATE SET ";
  bool firstSet = true;
  for (const std::string& c : oc.updateColumns) {
    if (auto st = checkColumn(s, c); !st) return base::fail(st.error());
    if (!firstSet) sql += ", ";
    firstSet = false;
    sql += Session::quoteIdent(c) + " = excluded." + Session::quoteIdent(c);
  }
  for (const Assignment& a : oc.assignments) {
    if (auto st = checkColumn(s, a.column); !st) return base::fail(st.error());
    if (!firstSet) sql += ", ";
    firstSet = false;
    sql += assignmentSQL(a, params);
  }
  return sql;
}

// " ON CONFLICT (...) DO ...", or "" without a conflict clause. DO NOTHING
// empties `returning`: skipped rows return nothing, so rows could not be
// matched.
base::Result<std::string> conflictClause(const Statement& s, std::vector<const Column*>& returning,
                                         db::Params& params) {
  if (!s.onConflict) return std::string();
  const OnConflict& oc = *s.onConflict;
  std::string sql = " ON CONFLICT";
  if (!oc.columns.empty()) {
    sql += " (";
    for (size_t i = 0; i < oc.columns.size(); ++i) {
      if (auto st = checkColumn(s, oc.columns[i]); !st) return base::fail(st.error());
      if (i) sql += ",";
      sql += Session::quoteIdent(oc.columns[i]);
    }
    sql += ")";
  }
  if (oc.doNothing || (oc.updateColumns.empty() && oc.assignments.empty())) {
    returning.clear();
    return sql + " DO NOTHING";
  }
  auto sets = conflictSets(s, oc, params);
  if (!sets) return base::fail(sets.error());
  return sql + *sets;
}

std::string returningClause(const std::vector<const Column*>& returning) {
  if (returning.empty()) return "";
  return " RETURNING " + quotedNames(returning);
}

void stepCreate(Statement& s) {
  if (!s.table) return s.addError(base::Error("orm: create needs a row type"));
  if (s.rows.empty()) return;
  const Table& t = *s.table;
  if (auto st = stampTimes(t, s.rows); !st) return s.addError(st.error());
  InsertColumns cols = insertColumns(t, s.rows);
  db::Params params;
  std::string sql = "INSERT INTO " + Session::quoteIdent(t.name()) + " (" + quotedNames(cols.sent) + ") VALUES ";
  sql += valuesList(s.rows, cols, params);
  auto conflict = conflictClause(s, cols.returning, params);
  if (!conflict) return s.addError(conflict.error());
  sql += *conflict + returningClause(cols.returning);
  s.sql = sql;
  auto r = s.session->send(s.ctx, sql, params);
  if (!r) return s.addError(r.error());
  s.rowsAffected = r->rowsAffected;
  if (!cols.returning.empty() && r->rows.size() == s.rows.size()) {
    for (size_t i = 0; i < s.rows.size(); ++i) {
      if (auto st = t.scan(s.rows[i], r->columns, r->rows[i]); !st) return s.addError(st.error());
    }
  }
  s.result = std::move(*r);
}

// Sends the statement's SQL and keeps the outcome on the statement.
void sendAndKeep(Statement& s, std::string sql, const db::Params& params) {
  s.sql = std::move(sql);
  auto r = s.session->send(s.ctx, s.sql, params);
  if (!r) return s.addError(r.error());
  s.rowsAffected = r->rowsAffected;
  s.result = std::move(*r);
}

void stepQuery(Statement& s) {
  db::Params params;
  std::string sql = "SELECT ";
  if (s.count) {
    sql += "count(*)";
  } else if (s.table) {
    const std::string q = Session::quoteIdent(s.qualifier());
    bool first = true;
    for (const Column& c : s.table->columns()) {
      if (!first) sql += ",";
      first = false;
      sql += q + "." + Session::quoteIdent(c.name);
    }
  } else {
    sql += "*";
  }
  sql += " FROM " + fromClause(s) + whereClause(s, params);
  if (!s.count) {
    if (!s.orderBy.empty()) sql += " ORDER BY " + s.orderBy;
    if (s.limit) sql += " LIMIT " + std::to_string(*s.limit);
  }
  sendAndKeep(s, std::move(sql), params);
}

void stepUpdate(Statement& s) {
  db::Params params;
  std::vector<Assignment> sets = s.assignments;
  if (sets.empty()) return s.addError(base::Error("orm: update without assignments"));
  if (s.table) {
    for (const Column& c : s.table->columns()) {
      if (!c.autoUpdateTime) continue;
      bool given = std::any_of(sets.begin(), sets.end(), [&](const Assignment& a) { return a.column == c.name; });
      if (!given) sets.push_back(set(c.name, detail::toText(now())));
    }
  }
  std::string sql = "UPDATE " + fromClause(s) + " SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (auto st = checkColumn(s, sets[i].column); !st) return s.addError(st.error());
    if (i) sql += ", ";
    sql += assignmentSQL(sets[i], params);
  }
  sql += whereClause(s, params);
  sendAndKeep(s, std::move(sql), params);
}

void stepDelete(Statement& s) {
  db::Params params;
  std::string sql;
  if (s.table && s.table->softDelete()) {
    sql = "UPDATE " + fromClause(s) + " SET \"deleted_at\" = ";
    sql += paramRef(params, detail::toText(now()));
    Statement live = s;
    live.withDeleted = false;  // only live rows are marked
    sql += whereClause(live, params);
  } else {
    sql = "DELETE FROM " + fromClause(s) + whereClause(s, params);
  }
  sendAndKeep(s, std::move(sql), params);
}

// One line on standard output, sealed texts masked. The server's messages
// can quote any bytes a statement carried: controls are escaped, so that
// they cannot add lines or drive the terminal.
void report(std::string_view line) {
  std::string out = base::escapeControls(base::maskSealed(line));
  out.push_back('\n');
  std::fflush(stdout);
  // One write, so concurrent reports never interleave within a line.
  ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)n;
}

}  // namespace

std::string redactValues(std::string message, std::vector<std::string_view> values) {
  // Longest first: a value that holds a shorter one is cut out whole, not
  // left with the shorter one's *** inside and the rest of it readable.
  std::stable_sort(values.begin(), values.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view v : values) {
    if (v.size() < 4) continue;
    for (std::size_t pos = 0; (pos = message.find(v, pos)) != std::string::npos; pos += 3) {
      message.replace(pos, v.size(), "***");
    }
  }
  return message;
}

// --- Session ---

std::string Session::quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += "\"\"";
    else
      out.push_back(c);
  }
  out += "\"";
  return out;
}

base::Result<db::Result> Session::send(const base::Context& ctx, std::string_view sql, const db::Params& params) {
  std::function<void(std::string_view)> observer;
  std::chrono::milliseconds slowThreshold{};
  {
    base::MutexLock lock(shared_->mu);
    observer = shared_->observer;
    slowThreshold = shared_->slowThreshold;
  }
  if (observer) observer(sql);
  auto start = std::chrono::steady_clock::now();
  auto r = conn_ ? conn_->exec(ctx, sql, params) : shared_->pool->exec(ctx, sql, params);
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  using db::LineJoin;
  if (!r) {
    std::vector<std::string_view> values;
    for (const db::Param& p : params) {
      if (p) values.emplace_back(*p);
    }
    report(fmt::format("[orm] statement failed after {:.3f}ms: {} | {}", elapsed.count(),
                       db::oneLine(redactValues(r.error().message(), values), LineJoin::Statement),
                       db::oneLine(sql, LineJoin::Statement)));
  } else if (elapsed > slowThreshold) {
    report(fmt::format("[orm] slow statement, {:.3f}ms (threshold {}ms): {}", elapsed.count(), slowThreshold.count(),
                       db::oneLine(sql, LineJoin::Statement)));
  }
  return r;
}

Statement Session::newStatement(Op op, const base::Context& ctx, const Table* table, std::string name, Query q) {
  Statement s;
  s.op = op;
  s.ctx = ctx;
  s.table = table;
  s.tableName = std::move(name);
  s.alias = std::move(q.alias);
  s.where = std::move(q.where);
  s.withDeleted = q.withDeleted;
  s.orderBy = std::move(q.orderBy);
  s.limit = q.limit;
  return s;
}

base::Status Session::run(Statement& s) {
  s.session = this;
  shared_->callbacks.chain(s.op).run(s);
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
  if (auto st = detail::fromText(v, n); !st) return base::fail(st.error());
  return n;
}

base::Result<db::Result> Session::findIn(const base::Context& ctx, const std::string& table, Query q) {
  Statement s = newStatement(Op::Query, ctx, nullptr, table, std::move(q));
  if (auto st = run(s); !st) return base::fail(st.error());
  return std::move(s.result);
}

base::Result<std::int64_t> Session::countIn(const base::Context& ctx, const std::string& table, Query q) {
  return countImpl(newStatement(Op::Query, ctx, nullptr, table, std::move(q)));
}

base::Result<std::int64_t> Session::updateIn(const base::Context& ctx, const std::string& table,
                                             std::vector<Assignment> sets, Query q) {
  Statement s = newStatement(Op::Update, ctx, nullptr, table, std::move(q));
  s.assignments = std::move(sets);
  return affected(std::move(s));
}

base::Result<std::int64_t> Session::removeIn(const base::Context& ctx, const std::string& table, Query q) {
  return affected(newStatement(Op::Delete, ctx, nullptr, table, std::move(q)));
}

base::Result<db::Result> Session::exec(const base::Context& ctx, std::string_view sql, const db::Params& params) {
  return send(ctx, sql, params);
}

base::Result<db::Result> Session::query(const base::Context& ctx, std::string_view sql, const db::Params& params) {
  return send(ctx, sql, params);
}

base::Result<db::Result> Session::rowsImpl(const base::Context& ctx, const Table& t, Query q) {
  // Built like a query, but sent directly: no chain runs.
  Statement s = newStatement(Op::Query, ctx, &t, t.name(), std::move(q));
  s.session = this;
  stepQuery(s);
  if (s.error) return base::fail(*s.error);
  return std::move(s.result);
}

base::Status Session::transaction(const base::Context& ctx, const std::function<base::Status(Session&)>& fn) {
  if (!conn_) return base::fail("orm: a transaction needs a session pinned to one connection");
  if (conn_->inTransaction()) {
    if (auto r = send(ctx, "SAVEPOINT orm_savepoint", {}); !r) return base::fail(r.error());
    base::Status result = fn(*this);
    const auto bound = base::Context::background().withTimeout(std::chrono::seconds(5));
    if (!result) {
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
    auto rb = send(base::Context::background().withTimeout(std::chrono::seconds(5)), "ROLLBACK", {});
    if (!rb) conn_->markBroken();
    return result;
  }
  if (auto r = send(ctx, "COMMIT", {}); !r) {
    (void)send(base::Context::background().withTimeout(std::chrono::seconds(5)), "ROLLBACK", {});
    return base::fail(r.error());
  }
  return {};
}

base::Status Session::withConn(const base::Context& ctx, const std::function<base::Status(Session&)>& fn) {
  if (conn_) return fn(*this);
  if (!shared_->pool) return base::fail("orm: no connection pool");
  auto conn = shared_->pool->acquire(ctx);
  if (!conn) return base::fail(conn.error());
  Session pinned(shared_, conn->get());
  return fn(pinned);
}

// --- DB ---

DB::DB(std::shared_ptr<db::Pool> pool) : Session(std::make_shared<detail::Shared>(), nullptr) {
  shared_->pool = std::move(pool);
  Callbacks& cb = shared_->callbacks;
  (void)cb.create().add("orm:before_create", stepBeforeCreate);
  (void)cb.create().add("orm:create", stepCreate);
  (void)cb.query().add("orm:query", stepQuery);
  (void)cb.update().add("orm:update", stepUpdate);
  (void)cb.del().add("orm:delete", stepDelete);
}

const std::shared_ptr<db::Pool>& DB::pool() const { return shared_->pool; }

Callbacks& DB::callbacks() { return shared_->callbacks; }

Session DB::onConn(db::PooledConn& conn) const { return Session(shared_, conn.get()); }

void DB::setStatementObserver(std::function<void(std::string_view sql)> fn) {
  base::MutexLock lock(shared_->mu);
  shared_->observer = std::move(fn);
}

void DB::setSlowThreshold(std::chrono::milliseconds threshold) {
  base::MutexLock lock(shared_->mu);
  shared_->slowThreshold = threshold;
}

}  // namespace orm
