// The plan of an opening: what OpenPostgres's migration runner would change
// in a database, read without changing it.
//
// planOpening reads, in one read-only transaction (repeatable read, so every
// answer comes from one snapshot of the data), the same catalogue snapshot the
// runner starts from and follows the runner's decisions on it: the legacy
// upgrades, then the schema synchronisation (orm::planSync, the planning code
// of autoMigrate), then the numbered migrations without a bookkeeping row. It
// also reads the stored value of one setting. It creates nothing, takes no
// advisory lock and logs nothing; whether another starter holds the migration
// lock it reads from pg_locks.
//
// Thread safety: one call per session at a time; the database may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/orm/db.h"
#include "internal/orm/schema_sync.h"

namespace store {

struct TableRows {
  std::string table;
  std::int64_t rows = 0;  // exact count
};

struct LegacyPlan {
  bool legacy = false;   // velmorax_model has integer ids (the runner's detection)
  bool allowed = false;  // the destructive upgrades are enabled
  // Legacy and allowed: the tables the integer-id upgrade drops that exist,
  // in the order it drops them, each with its rows; the model rows it puts
  // back; the statements that re-create velmorax_model.
  std::vector<TableRows> drops;
  std::int64_t modelRowsKept = 0;
  std::vector<orm::PlannedDDL> rebuild;
  // Not legacy, allowed, and velmorax_doc_link lacks from_id: it is dropped
  // (the synchronisation re-creates it empty).
  std::optional<TableRows> docLinkDrop;

  bool upgrades() const { return !drops.empty() || !rebuild.empty(); }
};

struct PendingMigration {
  std::int64_t id = 0;
  std::string name;
  // The statements, as the runner sends them; none for an index step whose
  // index is there and valid (the run only writes its bookkeeping row).
  std::vector<std::string> statements;
  // A unique index over existing duplicates: the groups of rows that share
  // the indexed values (0: it would succeed). Its table and predicate.
  std::int64_t duplicateGroups = 0;
  std::string uniqueOn;  // "velmorax_credit_ledger (kind, ref) WHERE …", or ""
  // The rows an UPDATE would change, when known.
  std::optional<std::int64_t> rowsChanged;
  // An earlier pending migration fails: this one is not attempted.
  bool blocked = false;
};

struct StoredSetting {
  std::string value;
  bool deleted = false;  // soft-deleted (a write makes it live again)
};

struct OpeningPlan {
  LegacyPlan legacy;
  std::vector<orm::PlannedDDL> sync;              // the synchronisation's statements, in order
  std::vector<PendingMigration> migrations;       // pending, in order of application
  std::optional<StoredSetting> setting;           // the row of the asked key, if any
  std::vector<std::string> migrationLockHolders;  // backend pids holding advisory lock 20260721

  // Opening would change the schema or the data (the setting aside).
  bool changes() const { return legacy.upgrades() || legacy.docLinkDrop || !sync.empty() || !migrations.empty(); }
};

// The plan of an opening with the legacy switch `allowLegacy`, and the stored
// row of setting `settingKey`. Every statement is a read inside one
// READ ONLY transaction on one pooled connection.
base::Result<OpeningPlan> planOpening(orm::DB& database, bool allowLegacy, std::string_view settingKey);

}  // namespace store
