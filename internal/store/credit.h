// Credits: ledger entries (signed, in millionths of a credit), packs for sale
// and redeemable codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct CreditLedger : BaseModel {
  std::string TenantID;
  std::string Kind;  // "grant" and "adjust" refs are unique among their kind
  std::int64_t CreditsMicro = 0;
  std::string Ref;
  std::string Memo;
  static std::string_view TableName() { return "velmorax_credit_ledger"; }
  void isTenantScoped() const {}
};

struct CreditPack : BaseModel {
  std::string Name;
  std::int64_t CreditsMicro = 0;
  std::int64_t PriceFen = 0;
  bool Active = false;
  std::int64_t Sort = 0;
  static std::string_view TableName() { return "velmorax_credit_pack"; }
};

struct RedeemCode : BaseModel {
  std::string Code;
  std::int64_t CreditsMicro = 0;
  std::string Status;
  std::string UsedTenant;
  std::string UsedBy;
  std::optional<Time> UsedAt;
  std::string Memo;
  static std::string_view TableName() { return "velmorax_redeem_code"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::CreditLedger>();
template <>
const orm::Table& orm::tableOf<store::CreditPack>();
template <>
const orm::Table& orm::tableOf<store::RedeemCode>();
