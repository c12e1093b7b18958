// Row types of the gateway's core: users, task runs and their evaluations,
// model endpoints, knowledge bases, documents, agents and document links.
// Fields are in column order; each type's table metadata lives in model.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

// Table velmorax_user (from the naming rule: no fixed name).
struct User : BaseModel {
  std::string Email;
  std::string Name;
  std::string PasswordHash;
  std::string WechatOpenID;
  std::string ActiveTenantID;
  std::string ActiveSpaceID;
};

// Table velmorax_task (from the naming rule: no fixed name).
struct Task : BaseModel {
  std::string TenantID;
  std::string Owner;
  std::string TaskID;
  std::string Graph;  // a JSON document (jsonb column)
  std::string Status;
  std::string Detail;
  std::string Output;
  std::string Trace;
  void isTenantScoped() const {}
};

struct Eval : BaseModel {
  std::string TenantID;
  std::string Owner;
  std::string TaskID;
  double Overall = 0;
  double Rule = 0;
  double LLM = 0;
  double Faithful = 0;
  std::string Level;
  std::string Flags;
  std::string Reason;
  std::int64_t Sources = 0;
  bool Corrected = false;
  static std::string_view TableName() { return "velmorax_eval"; }
  void isTenantScoped() const {}
};

// A model endpoint. APIKey is stored in sealed form by its writers.
struct LLMModel : BaseModel {
  std::string Kind;
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  bool Active = false;
  static std::string_view TableName() { return "velmorax_model"; }
};

struct KB : BaseModel {
  std::string TenantID;
  std::string SpaceID;
  std::string Owner;
  std::string Name;
  std::string Kind;
  static std::string_view TableName() { return "velmorax_kb"; }
  void isTenantScoped() const {}
};

struct Doc : BaseModel {
  std::string TenantID;
  std::string SpaceID;
  std::string Owner;
  std::string KB;
  std::string Name;
  std::string Ext;
  std::int64_t Size = 0;
  std::string Preview;
  std::string Content;
  std::string ObjectKey;
  static std::string_view TableName() { return "velmorax_doc"; }
  void isTenantScoped() const {}
};

struct Agent : BaseModel {
  std::string TenantID;
  std::string SpaceID;
  std::string Owner;
  std::string Name;
  std::string Graph;  // plain text, any content
  static std::string_view TableName() { return "velmorax_agent"; }
  void isTenantScoped() const {}
};

// A link between two documents, keyed by document id; derived data that the
// gateway rebuilds when documents are ingested again.
struct DocLink : BaseModel {
  std::string TenantID;
  std::string SpaceID;
  std::string Owner;
  std::string KB;
  std::string FromID;
  std::string ToID;
  std::string ToName;
  static std::string_view TableName() { return "velmorax_doc_link"; }
  void isTenantScoped() const {}
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::User>();
template <>
const orm::Table& orm::tableOf<store::Task>();
template <>
const orm::Table& orm::tableOf<store::Eval>();
template <>
const orm::Table& orm::tableOf<store::LLMModel>();
template <>
const orm::Table& orm::tableOf<store::KB>();
template <>
const orm::Table& orm::tableOf<store::Doc>();
template <>
const orm::Table& orm::tableOf<store::Agent>();
template <>
const orm::Table& orm::tableOf<store::DocLink>();
