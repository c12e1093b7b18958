// The migration runner: run at every opening, it brings the database to the
// gateway schema and applies the numbered migrations once each.
//
// The run holds the cross-process migration lock when it can be had within
// its bound (withMigrationLock, migration_lock.h); behind a pooler it is one
// transaction. The legacy steps are in migrate_legacy.h.
//
// Every DDL statement of the run waits at most DDLLockBounds::lockTimeout for
// its table lock and is retried with backoff within DDLLockBounds::budget
// (orm::execDDL), each retry logged as one line and the error of a statement
// that runs out of its budget naming DB_LOCK_TIMEOUT; an index of a table
// that held rows at the opening's start is built CONCURRENTLY, except inside
// the pooler path's transaction.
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
#include "internal/store/migration_lock.h"

namespace store {

// The longest wait of one DDL statement for its table lock (the server's
// lock_timeout; DB_LOCK_TIMEOUT sets it in seconds), and the budget within
// which a statement that timed out is tried again.
inline constexpr std::chrono::milliseconds kDDLLockTimeout{3'000};
inline constexpr std::chrono::milliseconds kDDLLockBudget{60'000};

struct DDLLockBounds {
  std::chrono::milliseconds lockTimeout = kDDLLockTimeout;
  std::chrono::milliseconds budget = kDDLLockBudget;
};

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

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::SchemaMigration>();
