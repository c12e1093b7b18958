/*
 * Describes plans and tenant subscriptions to the mapper, giving each field its column type, its
 * json name and, where wanted, an index. Each description is a function-local static: the first
 * tableOf call builds it, even when several threads arrive together, and later calls return the
 * same object. The index() and json() calls refine the col() before them, and the order of the
 * col() calls is the column order that the expected schema lists.
 */
#include "internal/store/subscription.h"

using orm::bigint;
using orm::boolean;
using orm::timestamptz;
using orm::varchar;
using namespace store;

template <>
const orm::Table& orm::tableOf<SubscriptionPlan>() {
  // Declares no index and no database default. The zeros of a new plan come from the member
  // initialisers of the struct, so a row inserted by raw SQL has to supply its own values.
  static const orm::Table t = orm::table<SubscriptionPlan>(std::string(SubscriptionPlan::TableName()))
                                  .withBase()
                                  .col("Name", &SubscriptionPlan::Name, varchar(64))
                                  .json("name")
                                  .col("PriceFen", &SubscriptionPlan::PriceFen, bigint())
                                  .json("price_fen")
                                  .col("DurationDays", &SubscriptionPlan::DurationDays, bigint())
                                  .json("duration_days")
                                  .col("RefillCreditsMicro", &SubscriptionPlan::RefillCreditsMicro, bigint())
                                  .json("refill_credits_micro")
                                  .col("RefillIntervalDays", &SubscriptionPlan::RefillIntervalDays, bigint())
                                  .json("refill_interval_days")
                                  .col("Active", &SubscriptionPlan::Active, boolean())
                                  .json("active")
                                  .col("Sort", &SubscriptionPlan::Sort, bigint())
                                  .json("sort");
  return t;
}

template <>
const orm::Table& orm::tableOf<Subscription>() {
  // The four index() calls have no name, so each makes a separate index on one column. None is
  // unique: the table itself accepts several subscriptions of one tenant, even to the same plan.
  static const orm::Table t = orm::table<Subscription>(std::string(Subscription::TableName()))
                                  .withBase()
                                  .col("TenantID", &Subscription::TenantID, varchar(64))
                                  .index()
                                  .json("tenant_id")
                                  .col("PlanID", &Subscription::PlanID, varchar(24))
                                  .index()
                                  .json("plan_id")
                                  .col("OrderID", &Subscription::OrderID, varchar(24))
                                  .json("order_id")
                                  .col("Status", &Subscription::Status, varchar(16))
                                  .index()
                                  .json("status")
                                  .col("StartedAt", &Subscription::StartedAt, timestamptz())
                                  .json("started_at")
                                  .col("ExpiresAt", &Subscription::ExpiresAt, timestamptz())
                                  .index()
                                  .json("expires_at")
                                  .col("RefillSeq", &Subscription::RefillSeq, bigint())
                                  .json("refill_seq")
                                  .col("LastRefillAt", &Subscription::LastRefillAt, timestamptz())
                                  .json("last_refill_at");
  return t;
}
