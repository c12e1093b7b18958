// The migration runner: run at every opening, it brings the database to the
// gateway schema and applies the numbered migrations once each.
//
// Runs are serialised across processes by PostgreSQL advisory lock 20260721.
// withMigrationLock takes one pooled connection for the lock and waits there,
// connection and lock within one bound (60 s); when the bound passes, the
// waiting statement is cancelled on the server and that connection is closed
// rather than given back, so no lock can land later on an idle connection.
// With the lock held the body runs on the lock's connection (a pool of one
// connection cannot deadlock); without it, on the pool. Afterwards the lock
// is released under 5 s; if that fails the connection is closed, which
// releases the lock on the server.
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
// The bound on telling a session pooler from a transaction pooler.
inline constexpr std::chrono::milliseconds kPoolerProbeBound{5'000};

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
                           std::chrono::milliseconds lockBound = kMigrationLockBound);

// Runs fn once, with the lock when it can be had within `lockBound`, and
// returns exactly what fn returned. fn gets the session to run on: pinned to
// the lock's connection when the lock is held, else the database itself.
base::Status withMigrationLock(orm::DB& database, const std::function<base::Status(orm::Session&)>& fn,
                               std::chrono::milliseconds lockBound = kMigrationLockBound);

// Behind a pooler (conn.viaPooler()): true when it sends one client
// connection's statements to different server sessions (transaction or
// statement pooling), or when that cannot be told within kPoolerProbeBound.
// A session lock taken there could stay on a server session that the pooler
// keeps, so withMigrationLock then runs fn in one transaction on `conn` under
// pg_advisory_xact_lock on the same key (which conflicts with the session
// locks of other starters and ends with the transaction), and logs one line.
bool behindTransactionPooler(db::Pool& pool, db::Conn& conn, const base::Context& lockCtx);
base::Status underTransactionLock(orm::DB& database, db::PooledConn& conn,
                                  const std::function<base::Status(orm::Session&)>& fn, const base::Context& ctx);

// Applies the entries of `steps` that have no bookkeeping row, in order;
// returns the first error. Synchronises the bookkeeping table first.
base::Status runVersionedMigrations(orm::Session& session, const std::vector<migrationStep>& steps);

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
// the detection itself, the second is told its answer.
LegacyUpgrade migrateLegacyIntIDs(orm::Session& session);
LegacyUpgrade migrateLegacyIntIDs(orm::Session& session, bool legacy);
// Drops a velmorax_doc_link of the current schema that lacks from_id (the
// synchronisation re-creates it empty); true when it did. The second form
// answers the checks from a snapshot that covers the table.
bool migrateDocLinkToID(orm::Session& session);
bool migrateDocLinkToID(orm::Session& session, const orm::CatalogSnapshot& snapshot);

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::SchemaMigration>();
