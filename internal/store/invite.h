// Invitations into tenants. Not tenant-scoped although it has a tenant_id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct TenantInvite : BaseModel {
  std::string TenantID;
  std::string Token;
  std::string Role;
  std::string InviterID;
  std::string QRImage;
  Time ExpiresAt{};
  std::int64_t MaxUses = 0;
  std::int64_t UsedCount = 0;
  std::string Status;
  static std::string_view TableName() { return "velmorax_tenant_invite"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::TenantInvite>();
