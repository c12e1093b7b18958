#include "internal/store/setting.h"

using namespace store;

template <>
const orm::Table& orm::tableOf<Setting>() {
  static const orm::Table t = orm::table<Setting>(std::string(Setting::TableName()))
                                  .withBase()
                                  .col("Key", &Setting::Key, orm::varchar(64))
                                  .uniqueIndex()
                                  .col("Value", &Setting::Value, orm::text());
  return t;
}

namespace store {

base::Status Postgres::SetSetting(const base::Context& ctx, const std::string& key, const std::string& value) const {
  if (!db_) return base::fail(errStoreDisabled());
  Setting row;
  row.Key = key;
  row.Value = value;
  orm::OnConflict onKey;
  onKey.columns = {"key"};
  onKey.updateColumns = {"value", "updated_at"};
  onKey.assignments = {orm::setExpr("deleted_at", "NULL")};
  return db_->create(ctx, row, std::move(onKey));
}

}  // namespace store
