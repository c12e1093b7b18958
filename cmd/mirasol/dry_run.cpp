/*
 * Renders what a real run would change as text for the operator, from a store::OpeningPlan that is
 * already computed. renderPlan writes its sections in a fixed order: lock notice, legacy upgrade,
 * schema synchronisation, numbered migrations, setting. A section that foresees a change also adds
 * a phrase to `summary`, and `pending` is simply whether that list has entries, so a new kind of
 * change must add its phrase to reach the exit verdict. diffSetting supplies the last section,
 * with fieldLine and keyVerdict raising its counter as they write.
 */
#include "cmd/mirasol/dry_run.h"

#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "internal/store/migrate_legacy.h"
#include "internal/store/migration_lock.h"
#include "secrets/secrets.h"

namespace mirasol {
namespace {

constexpr const char* kIndent = "   ";

// One statement on one line: our own text, but the numbered migrations hold
// line breaks and tabs, shown as \n and \t.
std::string statementLine(std::string_view sql, const char* indent) {
  // The newline is added after the escaping, which would otherwise turn it into a visible \n.
  return std::string(indent) + base::escapeControls(sql) + "\n";
}

// The api_key line: the stored form against the plain key a run would seal.
std::string keyVerdict(const std::string& stored, const std::string& wanted, int& changes) {
  if (stored.empty()) {
    ++changes;
    return "库中没有 key，运行会写入（加密形式）";
  }
  if (!secrets::IsEncrypted(stored)) {
    // Even an equal key counts, because a run replaces the plain text with the sealed form.
    ++changes;
    return stored == wanted ? "不变（库中为明文，运行会改存加密形式）" : "已变";
  }
  auto opened = secrets::Decrypt(stored);
  if (!opened) {
    // Without the opened text nothing can be compared, so this counts as a change and does not
    // claim that the key differs.
    ++changes;
    return "库中的密文用当前 VELMORAX_SECRET_KEY 打不开（可能是另一口令加密的），运行会以当前口令重新加密写入";
  }
  if (*opened != wanted) {
    ++changes;
    return "已变";
  }
  return "不变";
}

void fieldLine(std::string& out, const char* name, const std::optional<std::string>& old, const std::string& now,
               int& changes) {
  // A missing old value differs from an empty one: with nothing stored, the line counts as a
  // change even when `now` is empty.
  if (old && *old == now) {
    out += fmt::format("{}{}：{}（不变）\n", kIndent, name, base::quote(now));
    return;
  }
  ++changes;
  out += fmt::format("{}{}：{} → {}\n", kIndent, name, old ? base::quote(*old) : "（无）", base::quote(now));
}

}  // namespace

SettingDiff diffSetting(const std::optional<store::StoredSetting>& stored, const voice::Config& wanted) {
  SettingDiff d;
  std::optional<voice::Config> old;
  if (!stored) {
    d.text += fmt::format("{}尚无此设置，运行会新建\n", kIndent);
    ++d.changes;
  } else {
    // The stored text is never shown: it holds the sealed key.
    auto parsed = voice::Config::fromJSON(stored->value);
    if (parsed) {
      old = *parsed;
    } else {
      d.text += fmt::format("{}库中的值不是可读的语音配置，运行会整体覆盖\n", kIndent);
      ++d.changes;
    }
    // Apart from the parsing, so a deleted row counts even when its values match: a deleted row
    // with the right key in plain text gives 2.
    if (stored->deleted) {
      d.text += fmt::format("{}该设置已软删，运行会重新启用\n", kIndent);
      ++d.changes;
    }
  }
  // Gives nullopt when there is no readable old record, which fieldLine shows as （无）.
  const auto field = [&](std::string voice::Config::*member) -> std::optional<std::string> {
    if (!old) return std::nullopt;
    return (*old).*member;
  };
  // Each of the three fields counts on its own. A missing row therefore totals 4, one for the row
  // and three for the fields; an unreadable live row totals 5, as the key is counted too.
  fieldLine(d.text, "asr_resource_id", field(&voice::Config::ASRResourceID), wanted.ASRResourceID, d.changes);
  fieldLine(d.text, "tts_resource_id", field(&voice::Config::TTSResourceID), wanted.TTSResourceID, d.changes);
  fieldLine(d.text, "tts_voice_type", field(&voice::Config::TTSVoiceType), wanted.TTSVoiceType, d.changes);
  if (old) {
    d.text += fmt::format("{}api_key：{}\n", kIndent, keyVerdict(old->APIKey, wanted.APIKey, d.changes));
  } else {
    d.text += fmt::format("{}api_key：运行会写入（加密形式）\n", kIndent);
    if (stored) ++d.changes;  // a new row is counted once, above
  }
  return d;
}

DryRunReport renderPlan(const store::OpeningPlan& plan, const voice::Config& wanted, std::string_view key,
                        std::chrono::milliseconds lockBound) {
  DryRunReport r;
  std::string& out = r.text;
  out += "mirasol --dry-run：只读演练，不改数据库（只读事务，不取迁移锁）\n";
  if (!plan.migrationLockHolders.empty()) {
    std::string pids;
    for (const auto& p : plan.migrationLockHolders) pids += (pids.empty() ? "" : ", ") + p;
    // Whole seconds, rounded down: a bound of 1500 ms is shown as 1.
    const auto waits = std::chrono::duration_cast<std::chrono::seconds>(lockBound).count();
    // The held lock is only reported; it adds nothing to `summary`, since waiting is not a change.
    out += fmt::format("⚠️ 另一个启动进程正持有迁移锁（advisory lock {}，pid {}）；",
                       store::kMigrationLockKey, pids);
    out += fmt::format("真实运行会等它放锁，最多 {} 秒\n", waits);
  }

  std::vector<std::string> summary;
  const store::LegacyPlan& legacy = plan.legacy;
  out += "旧 schema 升级：\n";
  if (!legacy.legacy) {
    out += fmt::format("{}不是旧整型 id 库，无需升级\n", kIndent);
  } else if (!legacy.allowed) {
    // No phrase for the summary: with the switch off a run only logs the warning for these tables.
    out += fmt::format("{}检测到旧整型 id 库；ALLOW_LEGACY_SCHEMA_MIGRATION 未开，不升级，运行会记录警告：\n", kIndent);
    out += fmt::format("{}{}\n", kIndent, store::legacyWarningText());
  } else {
    out += fmt::format("{}检测到旧整型 id 库；ALLOW_LEGACY_SCHEMA_MIGRATION 已开，运行会在一个事务内 DROP 这些表：\n",
                       kIndent);
    for (const auto& t : legacy.drops) out += fmt::format("{}   {}（{} 行）\n", kIndent, t.table, t.rows);
    out +=
        fmt::format("{}保留 {} 条模型配置（新雪花 id 回灌），重建 velmorax_model：\n", kIndent, legacy.modelRowsKept);
    for (const auto& s : legacy.rebuild) out += statementLine(s.sql, "      ");
    out += fmt::format("{}其余被 DROP 的表由表结构同步重建为空表\n", kIndent);
    summary.push_back(fmt::format("旧 schema 升级 DROP {} 张表", legacy.drops.size()));
  }
  // Tested apart from the branches above, because a database without integer ids can still carry
  // the old link table.
  if (legacy.docLinkDrop) {
    out += fmt::format("{}旧双链表 {} 缺 from_id：运行会 DROP（{} 行），再由表结构同步重建为空表\n", kIndent,
                       legacy.docLinkDrop->table, legacy.docLinkDrop->rows);
    summary.push_back("重建 " + legacy.docLinkDrop->table);
  }

  out += "表结构同步：\n";
  if (plan.sync.empty()) out += fmt::format("{}无需改动\n", kIndent);
  for (const auto& s : plan.sync) out += statementLine(s.sql, kIndent);
  if (!plan.sync.empty()) summary.push_back(fmt::format("DDL {} 条", plan.sync.size()));

  out += "版本化迁移：\n";
  if (plan.migrations.empty()) out += fmt::format("{}全部已应用\n", kIndent);
  for (const auto& m : plan.migrations) {
    out += fmt::format("{}#{} {}\n", kIndent, m.id, m.name);
    for (const auto& sql : m.statements) out += statementLine(sql, "      ");
    // Such a migration still counts as pending, since its record has to be written.
    if (m.statements.empty()) out += "      索引已在且有效，运行只补写迁移记录\n";
    // Blocked comes first: a migration that will not run has no use for its own duplicate or row
    // figures.
    if (m.blocked) {
      out += "      前面的迁移会失败，这一条本次不会执行\n";
    } else if (m.duplicateGroups > 0) {
      out += fmt::format(
          "      ⚠️ 会失败：{} 上有 {} "
          "组重复，唯一索引建不起来；之后的迁移本次不会执行（下次启动重试）\n",
          m.uniqueOn, m.duplicateGroups);
    } else if (m.rowsChanged) {
      out += fmt::format("      会更新 {} 行\n", *m.rowsChanged);
    }
  }
  // Counts every listed migration, those that will fail or be blocked included.
  if (!plan.migrations.empty()) summary.push_back(fmt::format("版本化迁移 {} 个", plan.migrations.size()));

  out += fmt::format("设置 {}：\n", base::quote(key));
  const SettingDiff setting = diffSetting(plan.setting, wanted);
  out += setting.text;
  if (setting.changes > 0) summary.push_back(fmt::format("设置 {} 处", setting.changes));

  r.pending = !summary.empty();
  if (r.pending) {
    std::string parts;
    for (const auto& s : summary) parts += (parts.empty() ? "" : "，") + s;
    out += "汇总：有待执行的改动（" + parts + "）\n";
  } else {
    out += "汇总：没有待执行的改动，数据库与当前配置一致\n";
  }
  return r;
}

}  // namespace mirasol
