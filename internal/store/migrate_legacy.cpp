// Legacy databases: recognising the old integer-id schema and the old
// document-link table, and the operator-enabled upgrades of both.
//
// The integer-id upgrade replaces velmorax_model and drops six other tables.
// Once velmorax_model is dropped, the rows read from it are the only copy of
// the model endpoints and their API keys, so the whole upgrade (read, drops,
// re-creation, re-inserts) is one transaction on one connection: either every
// model row is back in the new table, or nothing has changed at all. A
// failure rolls back and is logged as one line that names the failing step
// and the server's reason, with every value read from the table removed.
#include "internal/store/migrate_legacy.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "internal/store/model.h"

namespace store {

bool allowLegacyMigration() {
  const std::string v = base::getenv("ALLOW_LEGACY_SCHEMA_MIGRATION");
  if (v == "1") return true;
  // Unicode case folding of "true" matches only ASCII letters.
  static constexpr std::string_view kTrue = "true";
  if (v.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != kTrue[i]) return false;
  }
  return true;
}

namespace {
// format_type spells int8 and int4 as information_schema's data_type does.
bool legacyIDType(std::string_view type) { return type == "bigint" || type == "integer"; }
}  // namespace

bool isLegacySchema(orm::Session& session) {
  // The catalogue itself, in the terms of the synchronisation's snapshot:
  // the table of the current schema only.
  auto r = session.exec(base::Context::background(),
                        "SELECT format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a"
                        " JOIN pg_catalog.pg_class c ON c.oid = a.attrelid"
                        " WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = "
                        "current_schema())"
                        " AND c.relkind IN ('r', 'p') AND c.relname = 'velmorax_model' AND a.attname = 'id'"
                        " AND a.attnum > 0 AND NOT a.attisdropped");
  std::string dataType;
  if (r) {
    if (auto v = r->scalar()) dataType = *v;
  }
  return legacyIDType(dataType);
}

bool isLegacySchema(const orm::CatalogSnapshot& snapshot) {
  return legacyIDType(snapshot.columnType(std::string(LLMModel::TableName()), "id"));
}

std::string_view legacyWarningText() {
  return "[store] ⚠️ 检测到旧整型 id schema。破坏性迁移默认已关（不会自动 DROP "
         "重建）。如确需迁移，设 "
         "ALLOW_LEGACY_SCHEMA_MIGRATION=1 后重启（会 DROP 并重建部分表）";
}

void warnLegacySchema() { base::logf("{}", legacyWarningText()); }

namespace {

// Dropped by the integer-id upgrade, in this order.
constexpr const char* kLegacyTables[] = {"velmorax_doc_link", "velmorax_doc",  "velmorax_agent", "velmorax_kb",
                                         "velmorax_model",    "velmorax_task", "velmorax_user"};

// One saved cell: its text form and the category of its column's type
// (pg_type.typcategory: 'S' string types, 'B' boolean).
struct Cell {
  db::Value value;
  char category = 'X';
};
using SavedRow = std::map<std::string, Cell, std::less<>>;

// The saved text of `column`, or "" for a missing column, NULL or a column
// that is not of a string type.
std::string textOf(const SavedRow& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.category != 'S' || !it->second.value) return "";
  return *it->second.value;
}

bool boolOf(const SavedRow& row, std::string_view column) {
  auto it = row.find(column);
  return it != row.end() && it->second.category == 'B' && it->second.value == db::Value("t");
}

}  // namespace

std::vector<std::string_view> legacyUpgradeTables() { return {std::begin(kLegacyTables), std::end(kLegacyTables)}; }

namespace {

LLMModel restoredModel(const SavedRow& row) {
  LLMModel m;  // new id (BeforeCreate) and new times at insert
  m.Kind = textOf(row, "kind");
  m.Provider = textOf(row, "provider");
  m.BaseURL = textOf(row, "base_url");
  m.APIKey = textOf(row, "api_key");
  m.Model = textOf(row, "model");
  m.Active = boolOf(row, "active");
  return m;
}

}  // namespace

LegacyUpgrade migrateLegacyIntIDs(orm::Session& session) {
  return migrateLegacyIntIDs(session, isLegacySchema(session));
}

namespace {

// Where an integer-id upgrade got to, for its failure line: the step it was
// at, and every value it read (kept out of that line).
struct UpgradeProgress {
  std::string step = "取连接";
  std::vector<std::string> readValues;
};

// The rows of velmorax_model, each cell with its column's type category.
base::Result<std::vector<SavedRow>> saveModelRows(orm::Session& tx, const base::Context& ctx,
                                                  UpgradeProgress& progress) {
  // The read resolves velmorax_model by the search path, like the drop.
  progress.step = "读取 velmorax_model";
  auto types = tx.exec(ctx,
                       "SELECT a.attname, t.typcategory FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid"
                       " WHERE a.attrelid = 'velmorax_model'::regclass AND a.attnum > 0 AND NOT a.attisdropped");
  if (!types) return base::fail(types.error());
  std::map<std::string, char, std::less<>> category;
  for (const auto& r : types->rows) {
    if (r.size() == 2 && r[0] && r[1] && !r[1]->empty()) category[*r[0]] = r[1]->front();
  }
  auto read = tx.exec(ctx, "SELECT * FROM velmorax_model");
  if (!read) return base::fail(read.error());
  std::vector<SavedRow> saved;
  for (const db::Row& r : read->rows) {
    SavedRow row;
    for (std::size_t i = 0; i < r.size() && i < read->columns.size(); ++i) {
      const std::string& name = read->columns[i];
      auto c = category.find(name);
      row[name] = Cell{r[i], c == category.end() ? 'X' : c->second};
      if (r[i]) progress.readValues.push_back(*r[i]);
    }
    saved.push_back(std::move(row));
  }
  return saved;
}

// Drops the legacy tables, re-creates velmorax_model and inserts the saved
// rows into it.
base::Status rebuildModels(orm::Session& tx, const base::Context& ctx, const std::vector<SavedRow>& saved,
                           UpgradeProgress& progress, const orm::LockBound& lock) {
  for (const char* table : kLegacyTables) {
    progress.step = fmt::format("DROP {}", table);
    const orm::PlannedDDL drop{std::string("DROP TABLE IF EXISTS ") + table + " CASCADE", table};
    if (auto st = orm::execDDL(tx, ctx, drop, lock); !st) return st;
  }

  progress.step = "重建 velmorax_model";
  auto snap = orm::catalogSnapshot(tx, ctx, {&orm::tableOf<LLMModel>()});
  if (!snap) return base::fail(snap.error());
  if (auto st = orm::autoMigrate(tx, ctx, {&orm::tableOf<LLMModel>()}, *snap, {{true}, lock}); !st) return st;

  for (std::size_t i = 0; i < saved.size(); ++i) {
    progress.step = fmt::format("回灌第 {}/{} 条模型配置", i + 1, saved.size());
    LLMModel m = restoredModel(saved[i]);
    if (auto st = tx.create(ctx, m); !st) return st;
  }
  return {};
}

}  // namespace

LegacyUpgrade migrateLegacyIntIDs(orm::Session& session, bool legacy, const orm::LockBound& lock) {
  if (!legacy) return LegacyUpgrade::None;
  base::logf("[store] 检测到旧整型 id 表，执行雪花 id 迁移（保模型密钥，重置其它测试表）");

  const base::Context ctx = base::Context::background();
  UpgradeProgress progress;
  std::size_t restored = 0;
  const auto upgrade = [&](orm::Session& tx) -> base::Status {
    auto saved = saveModelRows(tx, ctx, progress);
    if (!saved) return base::fail(saved.error());
    if (auto st = rebuildModels(tx, ctx, *saved, progress, lock); !st) return st;
    restored = saved->size();
    progress.step = "提交";
    return {};
  };

  auto st = session.withConn(ctx, [&](orm::Session& pinned) {
    progress.step = "开始事务";
    return pinned.transaction(ctx, upgrade);
  });
  if (!st) {
    base::logf("[store] 旧整型 id 迁移未执行，已回滚，数据库保持原样（{}）: {}", progress.step,
               orm::redactValues(st.error().message(), {progress.readValues.begin(), progress.readValues.end()}));
    return LegacyUpgrade::RolledBack;
  }
  base::logf("[store] 已回灌 {} 条模型配置（新雪花 id）", restored);
  return LegacyUpgrade::Upgraded;
}

base::Result<bool> migrateDocLinkToID(orm::Session& session, const orm::CatalogSnapshot& snapshot,
                                      const orm::LockBound& lock) {
  const auto* columns = snapshot.table(std::string(kDocLinkTable));
  if (columns == nullptr) return false;
  const bool hasFromID =
      std::any_of(columns->begin(), columns->end(), [](const orm::CatalogColumn& c) { return c.name == "from_id"; });
  if (hasFromID) return false;
  base::logf("[store] 双链表升级为按文件 ID 关联，重建 velmorax_doc_link（链接随文档再入库重建）");
  const orm::PlannedDDL drop{"DROP TABLE IF EXISTS velmorax_doc_link CASCADE", std::string(kDocLinkTable)};
  if (auto st = orm::execDDL(session, base::Context::background(), drop, lock); !st) return base::fail(st.error());
  return true;
}

}  // namespace store
