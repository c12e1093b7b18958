// Usage accounting: one event per task and totals per tenant and day.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

// TotalTok is stored in its own right: nothing in the struct derives it from PromptTok and
// CompTok, so whoever fills an event sets all three.
struct UsageEvent : BaseModel {
  std::string TenantID;
  std::string Owner;
  std::string TaskID;
  std::string Model;
  std::int64_t PromptTok = 0;
  std::int64_t CompTok = 0;
  std::int64_t TotalTok = 0;
  std::int64_t CreditsMicro = 0;
  std::int64_t CostMicros = 0;
  std::string Currency;
  bool Exceeded = false;
  std::int64_t TS = 0;
  static std::string_view TableName() { return "velmorax_usage_event"; }
  // Has no effect when called and returns nothing; only its presence on the type can carry
  // meaning.
  void isTenantScoped() const {}
};

struct UsageRollup : BaseModel {
  std::string TenantID;
  std::string Day;
  std::int64_t TotalTok = 0;
  std::int64_t CreditsMicro = 0;
  std::int64_t CostMicros = 0;
  std::int64_t TaskCount = 0;
  std::string Currency;
  static std::string_view TableName() { return "velmorax_usage_rollup"; }
  void isTenantScoped() const {}
};

}  // namespace store

// Declared in the header because an explicit specialisation must be visible before any use that
// would instantiate the primary template.
template <>
const orm::Table& orm::tableOf<store::UsageEvent>();
template <>
const orm::Table& orm::tableOf<store::UsageRollup>();
