/*
 * Builds the table metadata of the row types in models.h, one static per type that is constructed
 * on the first call and returned by reference from then on. Table names come from each type's
 * TableName(). In the chains a modifier refines the column declared just before it, and def()
 * takes an SQL expression, so a string default carries its own single quotes.
 */
#include "internal/store/models.h"

using orm::bigint;
using orm::boolean;
using orm::decimal;
using orm::text;
using orm::varchar;
using namespace store;

// The unique index on ModelID allows one price row per model. The two per-1K fields state their
// column names with column() instead of leaving them to the naming rule, so changing that text
// points the field at a different column.
template <>
const orm::Table& orm::tableOf<Pricing>() {
  static const orm::Table t = orm::table<Pricing>(std::string(Pricing::TableName()))
                                  .withBase()
                                  .col("ModelID", &Pricing::ModelID, varchar(24))
                                  .uniqueIndex()
                                  .col("InputPer1K", &Pricing::InputPer1K, decimal())
                                  .column("input_per_1k")
                                  .col("OutputPer1K", &Pricing::OutputPer1K, decimal())
                                  .column("output_per_1k")
                                  .col("Currency", &Pricing::Currency, varchar(8))
                                  .col("CreditWeight", &Pricing::CreditWeight, decimal());
  return t;
}

// Action holds at most 8 characters, Route 128 and Path 256. PostgreSQL refuses longer values, so
// an entry with a 300-character path is not stored unless its writer shortens it first.
template <>
const orm::Table& orm::tableOf<AuditLog>() {
  static const orm::Table t = orm::table<AuditLog>(std::string(AuditLog::TableName()))
                                  .withBase()
                                  .col("Actor", &AuditLog::Actor, varchar(64))
                                  .index()
                                  .col("Action", &AuditLog::Action, varchar(8))
                                  .col("Route", &AuditLog::Route, varchar(128))
                                  .col("Path", &AuditLog::Path, varchar(256))
                                  .col("Status", &AuditLog::Status, bigint())
                                  .col("IP", &AuditLog::IP, varchar(64))
                                  .col("Detail", &AuditLog::Detail, text());
  return t;
}

// Actor and Kind have an index each, not a joint one. Signals has no declared length, while Reason
// stops at 256 characters.
template <>
const orm::Table& orm::tableOf<GuardrailEvent>() {
  static const orm::Table t = orm::table<GuardrailEvent>(std::string(GuardrailEvent::TableName()))
                                  .withBase()
                                  .col("Actor", &GuardrailEvent::Actor, varchar(64))
                                  .index()
                                  .col("Kind", &GuardrailEvent::Kind, varchar(16))
                                  .index()
                                  .col("Reason", &GuardrailEvent::Reason, varchar(256))
                                  .col("Signals", &GuardrailEvent::Signals, text())
                                  .col("Method", &GuardrailEvent::Method, varchar(8))
                                  .col("Path", &GuardrailEvent::Path, varchar(256))
                                  .col("IP", &GuardrailEvent::IP, varchar(64));
  return t;
}

// The database applies a default only when the insert leaves the column out: a row sent with an
// empty Plan keeps the empty string and does not become 'free'. SharedBilling declares no default.
template <>
const orm::Table& orm::tableOf<Tenant>() {
  static const orm::Table t = orm::table<Tenant>(std::string(Tenant::TableName()))
                                  .withBase()
                                  .col("Name", &Tenant::Name, varchar(128))
                                  .col("Slug", &Tenant::Slug, varchar(64))
                                  .uniqueIndex()
                                  .col("Plan", &Tenant::Plan, varchar(32))
                                  .def("'free'")
                                  .col("Status", &Tenant::Status, varchar(16))
                                  .def("'active'")
                                  .col("CreditBalanceMicro", &Tenant::CreditBalanceMicro, bigint())
                                  .def("0")
                                  .col("SharedBilling", &Tenant::SharedBilling, boolean());
  return t;
}

// Both ID columns name idx_tenant_user, so the pair is unique and not each one alone: user u1 may
// belong to tenants t1 and t2, but a second row for t1 and u1 is refused, even with another Role
// or Status.
template <>
const orm::Table& orm::tableOf<TenantMember>() {
  static const orm::Table t = orm::table<TenantMember>(std::string(TenantMember::TableName()))
                                  .withBase()
                                  .col("TenantID", &TenantMember::TenantID, varchar(64))
                                  .index()
                                  .uniqueIndex("idx_tenant_user")
                                  .col("UserID", &TenantMember::UserID, varchar(64))
                                  .index()
                                  .uniqueIndex("idx_tenant_user")
                                  .col("Role", &TenantMember::Role, varchar(16))
                                  .col("Status", &TenantMember::Status, varchar(16))
                                  .def("'active'");
  return t;
}
