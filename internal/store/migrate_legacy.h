// Legacy databases (old integer ids, old document-link table): recognising
// them, the warning for an operator who has not enabled the upgrades, and the
// destructive upgrades themselves. The migration runner calls them at every
// opening (see migrate.h); the plan of an opening reads their answers.
//
// Thread safety: each call runs on the session it is given.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/orm/db.h"
#include "internal/orm/schema_sync.h"

namespace store {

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
// Logs the warning for a legacy database whose upgrade is not enabled.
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
// synchronisation re-creates it empty), answering the checks from `snapshot`,
// which covers the table, and bounding the drop by `lock`. True when it
// dropped the table, false when there was none to drop; the error of a drop
// that failed (which, inside a transaction, aborts it).
base::Result<bool> migrateDocLinkToID(orm::Session& session, const orm::CatalogSnapshot& snapshot,
                                      const orm::LockBound& lock = {});

}  // namespace store
