// Recognising a database of the old integer-id schema. The destructive
// upgrades are entry points only for now: the runner calls them when the
// operator allows it, and they change nothing yet.
#include <cctype>

#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "internal/store/migrate.h"

namespace store {

bool allowLegacyMigration() {
  const std::string v = base::getenv("ALLOW_LEGACY_SCHEMA_MIGRATION");
  if (v == "1") return true;
  // Unicode case folding of "true" matches only ASCII letters.
  static constexpr std::string_view want = "true";
  if (v.size() != want.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != want[i]) return false;
  }
  return true;
}

bool isLegacySchema(orm::Session& session) {
  auto r = session.query(base::Context::background(),
                         "SELECT data_type FROM information_schema.columns WHERE table_name='velmorax_model' AND "
                         "column_name='id'");
  std::string dataType;
  if (r) {
    if (auto v = r->scalar()) dataType = *v;
  }
  return dataType == "bigint" || dataType == "integer";
}

void warnIfLegacySchema(orm::Session& session) {
  if (!isLegacySchema(session)) return;
  base::logf(
      "[store] ⚠️ 检测到旧整型 id schema。破坏性迁移默认已关（不会自动 DROP 重建）。如确需迁移，设 "
      "ALLOW_LEGACY_SCHEMA_MIGRATION=1 后重启（会 DROP 并重建部分表）");
}

void migrateLegacyIntIDs(orm::Session&) {}

void migrateDocLinkToID(orm::Session&) {}

}  // namespace store
