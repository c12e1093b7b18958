// Subscription plans and the subscriptions of tenants to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct SubscriptionPlan : BaseModel {
  std::string Name;
  std::int64_t PriceFen = 0;
  std::int64_t DurationDays = 0;
  std::int64_t RefillCreditsMicro = 0;
  std::int64_t RefillIntervalDays = 0;
  bool Active = false;
  std::int64_t Sort = 0;
  static std::string_view TableName() { return "velmorax_sub_plan"; }
};

struct Subscription : BaseModel {
  std::string TenantID;
  std::string PlanID;
  std::string OrderID;
  std::string Status;
  Time StartedAt{};
  Time ExpiresAt{};
  std::int64_t RefillSeq = 0;
  // Empty as long as no refill time is set, which keeps that state apart from a real time.
  std::optional<Time> LastRefillAt;
  static std::string_view TableName() { return "velmorax_subscription"; }
  // Its presence is what counts, not its empty body. It puts subscriptions under the tenant hooks,
  // so removing it would let statements with a tenant context reach the rows of other tenants.
  // SubscriptionPlan has no such marker.
  void isTenantScoped() const {}
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::SubscriptionPlan>();
template <>
const orm::Table& orm::tableOf<store::Subscription>();
