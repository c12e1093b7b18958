// Payment orders for credit packs and subscription plans (amounts in fen).
// Not tenant-scoped although it has a tenant_id column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct PaymentOrder : BaseModel {
  std::string TenantID;
  std::string UserID;
  std::string PackID;
  std::string Kind;
  std::string PlanID;
  std::int64_t AmountFen = 0;
  std::int64_t CreditsMicro = 0;
  std::string Channel;
  std::string Status;
  std::string ChannelTxn;
  std::optional<Time> PaidAt;
  static std::string_view TableName() { return "velmorax_payment_order"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::PaymentOrder>();
