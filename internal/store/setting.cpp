/*
 * Builds the settings mapping once, on first use, with a unique index that allows one row for each
 * key.
 */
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
