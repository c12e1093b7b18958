/*
 * Declares the table mappings of the sample rows Widget and Entry. Each tableOf specialisation
 * builds its table on the first call and returns that same object afterwards, while widgetTable
 * builds a new one for whatever name it is given.
 */
#include "internal/orm/sample_rows_testutil.h"

namespace orm::testutil {
// Status and Count name the same index, which makes it one composite index. The table name is part
// of that index name because PostgreSQL keeps index names unique per schema, so several Widget
// tables can coexist.
orm::Table widgetTable(const std::string& name) {
  return orm::table<Widget>(name)
      .withBase()
      .col("TenantID", &Widget::TenantID, orm::varchar(64))
      .index()
      .json("tenant_id")
      .col("Name", &Widget::Name, orm::varchar(64))
      .uniqueIndex()
      .col("Status", &Widget::Status, orm::varchar(16))
      .def("'active'")
      .index("idx_sc_" + name)
      .json("status")
      .col("APIKey", &Widget::APIKey, orm::varchar(255))
      .noJson()
      .col("Count", &Widget::Count)
      .def("0")
      .index("idx_sc_" + name)
      .col("Score", &Widget::Score)
      .col("Active", &Widget::Active)
      .col("UsedAt", &Widget::UsedAt)
      .json("used_at");
}
}  // namespace orm::testutil

template <>
const orm::Table& orm::tableOf<orm::testutil::Widget>() {
  static const orm::Table t = orm::testutil::widgetTable(orm::tableName("Widget"));
  return t;
}

template <>
const orm::Table& orm::tableOf<orm::testutil::Entry>() {
  // Without withBase(), the key column has to be declared here.
  static const orm::Table t = orm::table<orm::testutil::Entry>("velmorax_entry")
                                  .col("ID", &orm::testutil::Entry::ID, orm::bigserial())
                                  .primaryKey()
                                  .col("Name", &orm::testutil::Entry::Name, orm::varchar(128))
                                  .col("AppliedAt", &orm::testutil::Entry::AppliedAt)
                                  .autoCreateTime();
  return t;
}
