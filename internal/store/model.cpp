/*
 * Binds each row struct of model.h to its table, with one tableOf specialisation per struct. A
 * specialisation runs its builder chain on the first call and keeps the result in a function-local
 * static, so later calls return the same object and concurrent first calls wait for that one
 * construction. In a chain, col() ties a field to a column type and the modifiers after it refine
 * that column, so the order matters. PostgreSQL enforces the varchar widths: a longer value fails
 * the insert and is not cut.
 */
#include "internal/store/model.h"

using orm::bigint;
using orm::boolean;
using orm::decimal;
using orm::jsonb;
using orm::text;
using orm::varchar;
using namespace store;

// User declares no TableName(), so the name comes from orm::tableName(). A modifier belongs to the
// col() before it: a new column put between PasswordHash and its noJson() would take that mark and
// leave PasswordHash without it.
template <>
const orm::Table& orm::tableOf<User>() {
  static const orm::Table t = orm::table<User>(orm::tableName("User"))
                                  .withBase()
                                  .col("Email", &User::Email, varchar(255))
                                  .uniqueIndex()
                                  .col("Name", &User::Name, varchar(64))
                                  .col("PasswordHash", &User::PasswordHash, varchar(255))
                                  .noJson()
                                  // Unique among non-empty values: a partial index from the numbered
                                  // migrations, so nothing is declared here.
                                  .col("WechatOpenID", &User::WechatOpenID, varchar(64))
                                  .column("wechat_openid")
                                  .noJson()
                                  .col("ActiveTenantID", &User::ActiveTenantID, varchar(64))
                                  .noJson()
                                  .col("ActiveSpaceID", &User::ActiveSpaceID, varchar(64))
                                  .noJson();
  return t;
}

// TaskID is unique by itself, not per tenant: once tenant t1 has a row with TaskID x, a row of
// tenant t2 with x is refused. Graph is jsonb, so PostgreSQL rejects text that is not valid JSON
// and does not keep its spacing or key order.
template <>
const orm::Table& orm::tableOf<Task>() {
  static const orm::Table t = orm::table<Task>(orm::tableName("Task"))
                                  .withBase()
                                  .col("TenantID", &Task::TenantID, varchar(64))
                                  .index()
                                  .col("Owner", &Task::Owner, varchar(64))
                                  .index()
                                  .col("TaskID", &Task::TaskID, varchar(64))
                                  .uniqueIndex()
                                  .col("Graph", &Task::Graph, jsonb())
                                  .col("Status", &Task::Status, varchar(32))
                                  .col("Detail", &Task::Detail, text())
                                  .col("Output", &Task::Output, text())
                                  .col("Trace", &Task::Trace, text());
  return t;
}

// The unique index on TaskID allows one evaluation row per task run, so a second result for the
// same TaskID has to update the existing row. The four scores are double in C++ and decimal in the
// table.
template <>
const orm::Table& orm::tableOf<Eval>() {
  static const orm::Table t = orm::table<Eval>(std::string(Eval::TableName()))
                                  .withBase()
                                  .col("TenantID", &Eval::TenantID, varchar(64))
                                  .index()
                                  .col("Owner", &Eval::Owner, varchar(64))
                                  .index()
                                  .col("TaskID", &Eval::TaskID, varchar(64))
                                  .uniqueIndex()
                                  .col("Overall", &Eval::Overall, decimal())
                                  .col("Rule", &Eval::Rule, decimal())
                                  .col("LLM", &Eval::LLM, decimal())
                                  .col("Faithful", &Eval::Faithful, decimal())
                                  .col("Level", &Eval::Level, varchar(16))
                                  .col("Flags", &Eval::Flags, text())
                                  .col("Reason", &Eval::Reason, text())
                                  .col("Sources", &Eval::Sources, bigint())
                                  .col("Corrected", &Eval::Corrected, boolean());
  return t;
}

// A row belongs to no tenant, as there is no TenantID column. The width of APIKey has to fit the
// sealed form, since that is what gets stored.
template <>
const orm::Table& orm::tableOf<LLMModel>() {
  static const orm::Table t = orm::table<LLMModel>(std::string(LLMModel::TableName()))
                                  .withBase()
                                  .col("Kind", &LLMModel::Kind, varchar(16))
                                  .index()
                                  .col("Provider", &LLMModel::Provider, varchar(32))
                                  .col("BaseURL", &LLMModel::BaseURL, varchar(255))
                                  .col("APIKey", &LLMModel::APIKey, varchar(255))
                                  .col("Model", &LLMModel::Model, varchar(64))
                                  .col("Active", &LLMModel::Active, boolean());
  return t;
}

// An index() without a name covers its own column, so TenantID, SpaceID and Owner are indexed
// separately. Name is not unique, even within a space.
template <>
const orm::Table& orm::tableOf<KB>() {
  static const orm::Table t = orm::table<KB>(std::string(KB::TableName()))
                                  .withBase()
                                  .col("TenantID", &KB::TenantID, varchar(64))
                                  .index()
                                  .col("SpaceID", &KB::SpaceID, varchar(64))
                                  .index()
                                  .col("Owner", &KB::Owner, varchar(64))
                                  .index()
                                  .col("Name", &KB::Name, varchar(64))
                                  .col("Kind", &KB::Kind, varchar(16));
  return t;
}

// Content has no declared length, while Preview holds at most 600 characters, counted as
// characters and not bytes: 600 Chinese characters of three UTF-8 bytes each fit, although they
// take 1800 bytes. A writer has to keep Preview within that limit before the insert.
template <>
const orm::Table& orm::tableOf<Doc>() {
  static const orm::Table t = orm::table<Doc>(std::string(Doc::TableName()))
                                  .withBase()
                                  .col("TenantID", &Doc::TenantID, varchar(64))
                                  .index()
                                  .col("SpaceID", &Doc::SpaceID, varchar(64))
                                  .index()
                                  .col("Owner", &Doc::Owner, varchar(64))
                                  .index()
                                  .col("KB", &Doc::KB, varchar(64))
                                  .index()
                                  .col("Name", &Doc::Name, varchar(160))
                                  .col("Ext", &Doc::Ext, varchar(16))
                                  .col("Size", &Doc::Size, bigint())
                                  .col("Preview", &Doc::Preview, varchar(600))
                                  .col("Content", &Doc::Content, text())
                                  .col("ObjectKey", &Doc::ObjectKey, varchar(160));
  return t;
}

// Graph is text here, unlike the jsonb Graph of Task: the string comes back as it was written, and
// the database does not check that it is JSON.
template <>
const orm::Table& orm::tableOf<Agent>() {
  static const orm::Table t = orm::table<Agent>(std::string(Agent::TableName()))
                                  .withBase()
                                  .col("TenantID", &Agent::TenantID, varchar(64))
                                  .index()
                                  .col("SpaceID", &Agent::SpaceID, varchar(64))
                                  .index()
                                  .col("Owner", &Agent::Owner, varchar(64))
                                  .index()
                                  .col("Name", &Agent::Name, varchar(128))
                                  .col("Graph", &Agent::Graph, text());
  return t;
}

// SpaceID, KB and FromID name the same index, idx_link_sf, which makes it one index over three
// columns and suits a search for the links that leave one document. ToID has its own index for the
// opposite search, from the target back. No index declared here is unique, so the same FromID and
// ToID may occur in several rows.
template <>
const orm::Table& orm::tableOf<DocLink>() {
  static const orm::Table t = orm::table<DocLink>(std::string(DocLink::TableName()))
                                  .withBase()
                                  .col("TenantID", &DocLink::TenantID, varchar(64))
                                  .index()
                                  .col("SpaceID", &DocLink::SpaceID, varchar(64))
                                  .index("idx_link_sf")
                                  .col("Owner", &DocLink::Owner, varchar(64))
                                  .index()
                                  .col("KB", &DocLink::KB, varchar(64))
                                  .index("idx_link_sf")
                                  .col("FromID", &DocLink::FromID, varchar(24))
                                  .index("idx_link_sf")
                                  .col("ToID", &DocLink::ToID, varchar(24))
                                  .index()
                                  .col("ToName", &DocLink::ToName, varchar(160));
  return t;
}
