// The migration runner: run at every opening, it brings the database to the
// gateway schema and applies the numbered migrations once each.
//
// Runs are serialised across processes by PostgreSQL advisory lock 20260721.
// withMigrationLock takes one pooled connection for the lock and asks for the
// lock there (pg_try_advisory_lock every kMigrationLockPoll), connection and
// lock within one bound (60 s). It asks rather than queues: a statement that
// queues for the lock holds a snapshot all the while, and a concurrent index
// build of the lock's holder waits for every such snapshot, a deadlock. When
// the bound passes, the connection is closed rather than given back. With the
// lock held the body runs on the lock's connection (a pool of one connection
// cannot deadlock); without it, on the pool. Afterwards the lock is released
// under 5 s; an unlock that answers false (the session did not hold the lock)
// is logged as a lost lock; if it fails the connection is closed, which
// releases the lock on the server.
//
// Behind a pooler (the serving process is not the one announced at
// connection start) no session lock is taken: the statements of one client
// connection may reach different server sessions, so such a lock could stay
// on a session that the pooler keeps. The whole run is then one transaction
// under pg_advisory_xact_lock on the same key, in session pooling too.
//
// Every DDL statement of the run waits at most DDLLockBounds::lockTimeout for
// its table lock and is retried with backoff within DDLLockBounds::budget
// (orm::execDDL); an index of a table that held rows at the opening's start is
// built CONCURRENTLY, except inside the pooler path's transaction.
//
// Only a failed schema synchronisation is an error of the runner; a lock that
// cannot be had, the legacy steps and failing numbered migrations are logged
// and passed over.
//
// Thread safety: runs on the opening thread; concurrent runs on a shared pool
// are safe (and serialised by the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/orm/db.h"
#include "internal/orm/schema_sync.h"
#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

inline constexpr std::int64_t kMigrationLockKey = 20260721;
inline constexpr std::chrono::milliseconds kMigrationLockBound{60'000};
inline constexpr std::chrono::milliseconds kMigrationUnlockBound{5'000};
// How often a run that waits for the migration lock asks for it again.
inline constexpr std::chrono::milliseconds kMigrationLockPoll{100};
// The longest wait of one DDL statement for its table lock (the server's
// lock_timeout; DB_LOCK_TIMEOUT sets it in seconds), and the budget within
// which a statement that timed out is tried again.
inline constexpr std::chrono::milliseconds kDDLLockTimeout{3'000};
inline constexpr std::chrono::milliseconds kDDLLockBudget{60'000};

struct DDLLockBounds {
  std::chrono::milliseconds lockTimeout = kDDLLockTimeout;
  std::chrono::milliseconds budget = kDDLLockBudget;
};
// The orm's bound for `bounds`: named DB_LOCK_TIMEOUT in its error, and each
// retry logged as one line.
orm::LockBound ddlLockBound(const DDLLockBounds& bounds);

// One applied numbered migration (no common header, no soft delete).
struct SchemaMigration {
  std::int64_t ID = 0;  // the migration's number, always given
  std::string Name;
  Time AppliedAt{};
  static std::string_view TableName() { return "velmorax_schema_migration"; }
};

struct migrationStep {
  std::int64_t id;
  std::string name;
  std::function<base::Status(orm::Session&)> fn;
  // Set for a step that builds one index: the runner plans its statements
  // with orm::planIndex from the catalogue as the opening found it, so that
  // an index over a table that holds rows is built CONCURRENTLY; fn does the
  // same from a catalogue read of its own, with no lock bound.
  std::optional<orm::IndexSpec> index;
};

// The numbered migrations, in the order of application.
const std::vector<migrationStep>& schemaSteps();
// The one statement that the numbered migration `id` of schemaSteps runs, or
// "" for a number that is not in the list.
std::string_view schemaStepStatement(std::int64_t id);

// The 27 row types that the runner synchronises, in order (a fresh list).
std::vector<const orm::Table*> migratedModels();

// The runner body under withMigrationLock; an error only when the schema
// synchronisation failed. `allowLegacy` enables the destructive legacy
// upgrades (the opening's OpenOptions::allowLegacy); without it a legacy
// database is only warned about.
base::Status runMigrations(orm::DB& database, bool allowLegacy,
                           std::chrono::milliseconds lockBound = kMigrationLockBound,
                           const DDLLockBounds& ddlLock = {});

// Runs fn once, with the lock when it can be had within `lockBound`, and
// returns exactly what fn returned. fn gets the session to run on: pinned to
// the lock's connection when the lock is held, else the database itself.
base::Status withMigrationLock(orm::DB& database, const std::function<base::Status(orm::Session&)>& fn,
                               std::chrono::milliseconds lockBound = kMigrationLockBound);

// Behind a pooler: runs fn in one transaction on `conn` under
// pg_advisory_xact_lock on the migration key (which conflicts with the
// session locks of other starters and ends with the transaction), and logs
// one line.
base::Status underTransactionLock(orm::DB& database, db::PooledConn& conn,
                                  const std::function<base::Status(orm::Session&)>& fn, const base::Context& ctx);

// Applies the entries of `steps` that have no bookkeeping row, in order;
// returns the first error. Synchronises the bookkeeping table first.
base::Status runVersionedMigrations(orm::Session& session, const std::vector<migrationStep>& steps);
// The statements that step `step` sends on the database as `snapshot`
// (taken at the opening's start, covering the step's table and index) shows
// it: its planned index build, or none for a step without an index.
std::vector<orm::PlannedDDL> plannedStatements(const migrationStep& step, const orm::CatalogSnapshot& snapshot,
                                               const orm::PlanOptions& options);
// The names of the indexes that the numbered migrations build.
std::vector<std::string> migrationIndexNames();

// --- legacy databases (old integer ids, old document-link table) ---

// ALLOW_LEGACY_SCHEMA_MIGRATION is exactly "1", or "true" in any case. Reads
// the environment at each call; OpenOptions::fromEnv is its caller.
bool allowLegacyMigration();
inline constexpr std::string_view kDocLinkTable = "velmorax_doc_link";

// True when the id column of velmorax_model in the connection's current
// schema is bigint or integer. A table of that name in another schema does
// not count: the reads and drops of the upgrade act on the current schema.
// A failed check counts as a current database.
bool isLegacySchema(orm::Session& session);
// The same answer from a catalogue snapshot that covers velmorax_model.
bool isLegacySchema(const orm::CatalogSnapshot& snapshot);
// Logs the warning when the database is legacy; changes nothing.
void warnIfLegacySchema(orm::Session& session);
// The warning itself.
void warnLegacySchema();
// The text of that warning, as it is logged (after the logger's prefix).
std::string_view legacyWarningText();
// The tables the integer-id upgrade drops, in the order it drops them.
std::vector<std::string_view> legacyUpgradeTables();

enum class LegacyUpgrade {
  None,        // not a legacy database: nothing done, nothing logged
  Upgraded,    // tables dropped, velmorax_model re-created with the saved rows
  RolledBack,  // the upgrade failed and was rolled back: the database is as it was
};
// The destructive integer-id upgrade: drops the legacy tables and re-creates
// velmorax_model with the saved model rows (new ids, live), all in one
// transaction; on any failure it rolls back and logs why. The first form runs
// the detection itself, the second is told its answer and bounds its DDL by
// `lock`.
LegacyUpgrade migrateLegacyIntIDs(orm::Session& session);
LegacyUpgrade migrateLegacyIntIDs(orm::Session& session, bool legacy, const orm::LockBound& lock = {});
// Drops a velmorax_doc_link of the current schema that lacks from_id (the
// synchronisation re-creates it empty); true when it did. The second form
// answers the checks from a snapshot that covers the table and bounds its
// drop by `lock`.
bool migrateDocLinkToID(orm::Session& session);
bool migrateDocLinkToID(orm::Session& session, const orm::CatalogSnapshot& snapshot, const orm::LockBound& lock = {});

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::SchemaMigration>();
