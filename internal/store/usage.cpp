/*
 * Describes the two usage records to the ORM by specialising orm::tableOf for each. A
 * specialisation builds its table once, from the struct's TableName(), withBase() and a chain of
 * col() entries, and hands the same object to every later caller. Column names and member pointers
 * are paired by hand here, so a field added to either struct stays out of this mapping until it
 * gets an entry.
 */
#include "internal/store/usage.h"

using orm::bigint;
using orm::boolean;
using orm::varchar;
using namespace store;

// TaskID is declared unique by itself, not together with TenantID, so the same task id under two
// tenants still counts as a duplicate.
template <>
const orm::Table& orm::tableOf<UsageEvent>() {
  // Built on the first call; the language makes concurrent first calls wait until it is complete.
  static const orm::Table t = orm::table<UsageEvent>(std::string(UsageEvent::TableName()))
                                  .withBase()
                                  .col("TenantID", &UsageEvent::TenantID, varchar(64))
                                  .index()
                                  .col("Owner", &UsageEvent::Owner, varchar(64))
                                  .index()
                                  .col("TaskID", &UsageEvent::TaskID, varchar(64))
                                  .uniqueIndex()
                                  .col("Model", &UsageEvent::Model, varchar(64))
                                  .col("PromptTok", &UsageEvent::PromptTok, bigint())
                                  .col("CompTok", &UsageEvent::CompTok, bigint())
                                  .col("TotalTok", &UsageEvent::TotalTok, bigint())
                                  .col("CreditsMicro", &UsageEvent::CreditsMicro, bigint())
                                  .col("CostMicros", &UsageEvent::CostMicros, bigint())
                                  .col("Currency", &UsageEvent::Currency, varchar(8))
                                  .col("Exceeded", &UsageEvent::Exceeded, boolean())
                                  .col("TS", &UsageEvent::TS, bigint());
  return t;
}

// Both uniqueIndex calls carry one name, which joins TenantID and Day into a single key: t1 with
// d1 and t1 with d2 may both exist, a second t1 with d1 may not. Currency is outside the key, so a
// tenant's day has one row and one currency.
template <>
const orm::Table& orm::tableOf<UsageRollup>() {
  static const orm::Table t = orm::table<UsageRollup>(std::string(UsageRollup::TableName()))
                                  .withBase()
                                  .col("TenantID", &UsageRollup::TenantID, varchar(64))
                                  .uniqueIndex("idx_rollup_td")
                                  .col("Day", &UsageRollup::Day, varchar(8))
                                  .uniqueIndex("idx_rollup_td")
                                  .col("TotalTok", &UsageRollup::TotalTok, bigint())
                                  .col("CreditsMicro", &UsageRollup::CreditsMicro, bigint())
                                  .col("CostMicros", &UsageRollup::CostMicros, bigint())
                                  .col("TaskCount", &UsageRollup::TaskCount, bigint())
                                  .col("Currency", &UsageRollup::Currency, varchar(8));
  return t;
}
