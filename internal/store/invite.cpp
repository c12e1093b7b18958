/*
 * Describes the invitation row to the orm: its columns, indexes, SQL defaults and JSON names. The
 * table is built once, at the first call, and migratedModels() passes its address to the schema
 * synchronisation that creates it.
 */
#include "internal/store/invite.h"

using orm::bigint;
using orm::timestamptz;
using orm::varchar;
using namespace store;

template <>
const orm::Table& orm::tableOf<TenantInvite>() {
  // The token is unique across all tenants, not per tenant. noJson() keeps the token and the
  // inviter out of the API form; dropping it would expose them there. def() takes SQL text, which
  // is why 'active' carries its own single quotes while 0 has none.
  static const orm::Table t = orm::table<TenantInvite>(std::string(TenantInvite::TableName()))
                                  .withBase()
                                  .col("TenantID", &TenantInvite::TenantID, varchar(64))
                                  .index()
                                  .json("tenant_id")
                                  .col("Token", &TenantInvite::Token, varchar(64))
                                  .uniqueIndex()
                                  .noJson()
                                  .col("Role", &TenantInvite::Role, varchar(16))
                                  .json("role")
                                  .col("InviterID", &TenantInvite::InviterID, varchar(64))
                                  .noJson()
                                  .col("QRImage", &TenantInvite::QRImage, varchar(255))
                                  .json("qr_image")
                                  .col("ExpiresAt", &TenantInvite::ExpiresAt, timestamptz())
                                  .index()
                                  .json("expires_at")
                                  .col("MaxUses", &TenantInvite::MaxUses, bigint())
                                  .def("0")
                                  .json("max_uses")
                                  .col("UsedCount", &TenantInvite::UsedCount, bigint())
                                  .def("0")
                                  .json("used_count")
                                  .col("Status", &TenantInvite::Status, varchar(16))
                                  .def("'active'")
                                  .json("status");
  return t;
}
