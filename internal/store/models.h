// Row types of pricing, audit, guardrails, tenants and tenant membership.
// Fields are in column order; each type's table metadata lives in models.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct Pricing : BaseModel {
  std::string ModelID;
  // The price fields are double here but decimal in the table, so a value read back may be rounded
  // to the nearest double.
  double InputPer1K = 0;
  double OutputPer1K = 0;
  std::string Currency;
  double CreditWeight = 0;
  // tableOf takes the table name from here; changing the text points the type at another table and
  // does not rename the existing one.
  static std::string_view TableName() { return "velmorax_pricing"; }
};

struct AuditLog : BaseModel {
  std::string Actor;
  std::string Action;
  std::string Route;
  std::string Path;
  // A number, unlike Status in Tenant and TenantMember, which is text.
  std::int64_t Status = 0;
  std::string IP;
  std::string Detail;
  static std::string_view TableName() { return "velmorax_audit_log"; }
};

struct GuardrailEvent : BaseModel {
  std::string Actor;
  std::string Kind;
  std::string Reason;
  std::string Signals;
  std::string Method;
  std::string Path;
  std::string IP;
  static std::string_view TableName() { return "velmorax_guardrail_event"; }
};

struct Tenant : BaseModel {
  std::string Name;
  std::string Slug;
  std::string Plan;
  std::string Status;
  // A 64-bit integer, so adding and subtracting is exact, unlike with the double fields of
  // Pricing.
  std::int64_t CreditBalanceMicro = 0;
  bool SharedBilling = false;
  static std::string_view TableName() { return "velmorax_tenant"; }
};

// Not tenant-scoped although it has a tenant_id column.
struct TenantMember : BaseModel {
  std::string TenantID;
  std::string UserID;
  std::string Role;
  std::string Status;
  static std::string_view TableName() { return "velmorax_tenant_member"; }
};

}  // namespace store

// These declarations have to be visible before the first use of tableOf for the type, so that a
// caller links to the definition in models.cpp and does not instantiate the general template.
template <>
const orm::Table& orm::tableOf<store::Pricing>();
template <>
const orm::Table& orm::tableOf<store::AuditLog>();
template <>
const orm::Table& orm::tableOf<store::GuardrailEvent>();
template <>
const orm::Table& orm::tableOf<store::Tenant>();
template <>
const orm::Table& orm::tableOf<store::TenantMember>();
