// Spaces inside tenants and the memberships of users in them.
#pragma once

#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

// Not tenant-scoped although it has a tenant_id column.
struct Space : BaseModel {
  std::string TenantID;
  std::string Name;
  std::string Kind;
  std::string Creator;
  bool Archived = false;
  static std::string_view TableName() { return "velmorax_space"; }
};

struct SpaceMember : BaseModel {
  std::string SpaceID;
  std::string UserID;
  std::string Role;
  std::string Status;
  static std::string_view TableName() { return "velmorax_space_member"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::Space>();
template <>
const orm::Table& orm::tableOf<store::SpaceMember>();
