/*
 * Carries a statement through the built-in stages of its chain: SQL is built from it, sent through
 * its session, and the row count and result, or the error, are written back to it. Query, update
 * and delete share sendAndKeep. Create has its own path because it stamps times first and
 * afterwards scans returned columns into the caller's rows. An error goes to addError and ends the
 * step.
 */
#include "internal/orm/steps.h"

#include "internal/orm/field_codec.h"
#include "internal/orm/pg_time.h"
#include "internal/orm/session.h"
#include "internal/orm/sql_build.h"

namespace orm {

namespace {

// Stops at the first row whose hook fails; the hooks of later rows do not run.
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
  // Read once, so every row of a batch, and both times within a row, get the same value.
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

void stepCreate(Statement& s) {
  if (!s.table) return s.addError(base::Error("orm: create needs a row type"));
  // An empty batch is no error: nothing is sent and the statement keeps its state.
  if (s.rows.empty()) return;
  const Table& t = *s.table;
  if (auto st = stampTimes(t, s.rows); !st) return s.addError(st.error());
  auto built = insertSQL(s);
  if (!built) return s.addError(built.error());
  // Kept before sending, so a statement that fails still shows its SQL.
  s.sql = built->sql;
  auto r = s.session->send(s.ctx, built->sql, built->params);
  if (!r) return s.addError(r.error());
  s.rowsAffected = r->rowsAffected;
  // Returned rows are matched to the caller's by position, so they are scanned only when the
  // counts agree: with 3 rows sent and 2 returned, none is filled in.
  if (!built->returning.empty() && r->rows.size() == s.rows.size()) {
    for (size_t i = 0; i < s.rows.size(); ++i) {
      if (auto st = t.scan(s.rows[i], r->columns, r->rows[i]); !st) return s.addError(st.error());
    }
  }
  // Moved last, because the loop above still reads columns and rows from r.
  s.result = std::move(*r);
}

// Sends the statement's SQL and keeps the outcome on the statement.
void sendAndKeep(Statement& s, BuiltSQL built) {
  s.sql = std::move(built.sql);
  auto r = s.session->send(s.ctx, s.sql, built.params);
  if (!r) return s.addError(r.error());
  s.rowsAffected = r->rowsAffected;
  s.result = std::move(*r);
}

void stepUpdate(Statement& s) {
  auto built = updateSQL(s, now());
  if (!built) return s.addError(built.error());
  sendAndKeep(s, std::move(*built));
}

void stepDelete(Statement& s) { sendAndKeep(s, deleteSQL(s, now())); }

}  // namespace

void queryStep(Statement& s) { sendAndKeep(s, selectSQL(s)); }

void addMapperSteps(Callbacks& cb) {
  (void)cb.create().add("orm:before_create", stepBeforeCreate);
  (void)cb.create().add("orm:create", stepCreate);
  (void)cb.query().add("orm:query", queryStep);
  (void)cb.update().add("orm:update", stepUpdate);
  (void)cb.del().add("orm:delete", stepDelete);
}

}  // namespace orm
