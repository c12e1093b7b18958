/*
 * Describes the ledger, pack and redeem-code rows to the orm, column by column. Each description
 * is built at the first call and then shared by the schema synchronisation, the numbered index
 * steps and the JSON output. A modifier such as index() or json() applies to the col() before it,
 * so the order of the chain matters.
 */
#include "internal/store/credit.h"

using orm::bigint;
using orm::boolean;
using orm::timestamptz;
using orm::varchar;
using namespace store;

// Both indexes declared here are plain ones, so a tenant or a ref may repeat as far as they are
// concerned. No column declares a JSON name, unlike in the two tables below.
template <>
const orm::Table& orm::tableOf<CreditLedger>() {
  // (kind, ref) is unique among "grant" and among "adjust" entries with a
  // non-empty ref: partial indexes that the numbered migrations add.
  static const orm::Table t = orm::table<CreditLedger>(std::string(CreditLedger::TableName()))
                                  .withBase()
                                  .col("TenantID", &CreditLedger::TenantID, varchar(64))
                                  .index()
                                  .col("Kind", &CreditLedger::Kind, varchar(16))
                                  .col("CreditsMicro", &CreditLedger::CreditsMicro, bigint())
                                  .col("Ref", &CreditLedger::Ref, varchar(64))
                                  .index()
                                  .col("Memo", &CreditLedger::Memo, varchar(255));
  // migratedModels() keeps the address of this table, so it must be a static and not a temporary.
  return t;
}

// Credits are whole millionths: a pack of 5 credits stores 5000000.
template <>
const orm::Table& orm::tableOf<CreditPack>() {
  static const orm::Table t = orm::table<CreditPack>(std::string(CreditPack::TableName()))
                                  .withBase()
                                  .col("Name", &CreditPack::Name, varchar(64))
                                  .json("name")
                                  .col("CreditsMicro", &CreditPack::CreditsMicro, bigint())
                                  .json("credits_micro")
                                  .col("PriceFen", &CreditPack::PriceFen, bigint())
                                  .json("price_fen")
                                  .col("Active", &CreditPack::Active, boolean())
                                  .json("active")
                                  .col("Sort", &CreditPack::Sort, bigint())
                                  .json("sort");
  return t;
}

// The unique index makes a second row with the same code fail at insert. The order of the columns
// is also the order of the JSON keys, which the JsonForm test compares as one string, so moving a
// column changes the API text. UsedAt is optional and is written as null until it is set.
template <>
const orm::Table& orm::tableOf<RedeemCode>() {
  static const orm::Table t = orm::table<RedeemCode>(std::string(RedeemCode::TableName()))
                                  .withBase()
                                  .col("Code", &RedeemCode::Code, varchar(32))
                                  .uniqueIndex()
                                  .json("code")
                                  .col("CreditsMicro", &RedeemCode::CreditsMicro, bigint())
                                  .json("credits_micro")
                                  .col("Status", &RedeemCode::Status, varchar(16))
                                  .index()
                                  .json("status")
                                  .col("UsedTenant", &RedeemCode::UsedTenant, varchar(64))
                                  .json("used_tenant")
                                  .col("UsedBy", &RedeemCode::UsedBy, varchar(64))
                                  .json("used_by")
                                  .col("UsedAt", &RedeemCode::UsedAt, timestamptz())
                                  .json("used_at")
                                  .col("Memo", &RedeemCode::Memo, varchar(255))
                                  .json("memo");
  return t;
}
