/*
 * Maps spaces and their memberships to database tables. Each description is built on the first
 * call of its tableOf and then shared by later callers. In a chain, index() and uniqueIndex()
 * apply to the column added just before them, so moving a line can move an index to another
 * column.
 */
#include "internal/store/space.h"

using orm::boolean;
using orm::varchar;
using namespace store;

template <>
const orm::Table& orm::tableOf<Space>() {
  static const orm::Table t = orm::table<Space>(std::string(Space::TableName()))
                                  .withBase()
                                  .col("TenantID", &Space::TenantID, varchar(64))
                                  .index()
                                  .col("Name", &Space::Name, varchar(128))
                                  .col("Kind", &Space::Kind, varchar(16))
                                  .index()
                                  .col("Creator", &Space::Creator, varchar(64))
                                  .index()
                                  .col("Archived", &Space::Archived, boolean());
  return t;
}

template <>
const orm::Table& orm::tableOf<SpaceMember>() {
  // Both columns name idx_space_user, which makes one unique index over the pair: a user may join
  // many spaces, but has one row in each.
  static const orm::Table t = orm::table<SpaceMember>(std::string(SpaceMember::TableName()))
                                  .withBase()
                                  .col("SpaceID", &SpaceMember::SpaceID, varchar(64))
                                  .index()
                                  .uniqueIndex("idx_space_user")
                                  .col("UserID", &SpaceMember::UserID, varchar(64))
                                  .index()
                                  .uniqueIndex("idx_space_user")
                                  .col("Role", &SpaceMember::Role, varchar(16))
                                  .col("Status", &SpaceMember::Status, varchar(16));
  return t;
}
