// The mapper's database: a connection pool plus the statement pipeline. This
// header gathers the mapper's rooms; include it to use the mapper.
//
//   orm/statement.h      the Statement and what it is about (Query, Condition, ...)
//   orm/chain.h          the callback chains
//   orm/steps.h          the mapper's own steps at the end of each chain
//   orm/sql_build.h      the SQL of those steps (pure)
//   orm/statement_log.h  the observer and the reports of every statement
//   orm/session.h        Session and DB: operations, raw SQL, transactions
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
// Raw SQL (exec) and row-by-row reads (rows) pass no callback: they run
// exactly what they are given (rows() builds its SELECT from the metadata,
// with the soft-delete condition, and runs no hook).
//
// Conditions are SQL text with their own parameters numbered from $1
// ("tenant_id = $1"); the mapper renumbers them when it joins them with AND.
// Column names in conditions and orderBy are written by the program, never
// taken from input; every value travels as a bound parameter.
//
// Failed statements, and statements that take longer than 200 ms, are reported
// one line each to the sink the program gives the database (mirasol: its
// standard output): elapsed time, error, SQL; never the parameter values.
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

#include "internal/orm/chain.h"
#include "internal/orm/session.h"
#include "internal/orm/statement.h"
#include "internal/orm/statement_log.h"
#include "internal/orm/table.h"
