// The key/value settings row; its upsert is Postgres::SetSetting (pgsql.h).
//
// SetSetting inserts a fresh row (new id, both times now) or, when the key
// exists, replaces that row's value and updated_at and makes it live again:
// a soft-deleted setting that was written anew must not stay invisible to the
// readers, which see only live rows. The existing row keeps its id and
// created_at. Setting is not tenant-scoped.
#pragma once

#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct Setting : BaseModel {
  std::string Key;
  std::string Value;
  static std::string_view TableName() { return "velmorax_setting"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::Setting>();
