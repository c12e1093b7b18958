// Row-type metadata: the one place where a row type says how it is stored.
//
// A row type is a plain struct. Next to it, its Table is declared once by
// specialising orm::tableOf<T>(): the table name, each stored field with its
// SQL type, default, indexes and JSON name. Column, table and index names come
// from the naming rules below instead of hand-typed strings:
//
//   // space.h
//   template <> const orm::Table& orm::tableOf<store::KB>();
//   // space.cpp
//   template <> const orm::Table& orm::tableOf<store::KB>() {
//     static const orm::Table t = orm::table<store::KB>("velmorax_kb").withBase()
//         .col("TenantID", &store::KB::TenantID, orm::varchar(64)).index()
//         .col("SpaceID", &store::KB::SpaceID, orm::varchar(64)).index()
//         .col("Kind", &store::KB::Kind, orm::varchar(16));
//     return t;
//   }
//
// Declare the specialisation in the header of the row type (before any use),
// define it in one source file.
//
// Naming rules (orm/naming.h):
//   - column: the field name in lower snake case, a run of capitals counting
//     as one word (APIKey -> api_key, QRImage -> qr_image, TaskID -> task_id);
//     .column("input_per_1k") overrides it;
//   - table: explicit, or tableName("User") = "velmorax_" + snake("User");
//   - index: .index() / .uniqueIndex() without a name on one column is
//     "idx_" + table + "_" + column; columns that share an index name form one
//     composite index, columns in field-declaration order.
//
// Field types and their SQL types (orm/field_codec.h, orm/sql_type.h):
// std::string (varchar(n), text or jsonb; text when no type is given),
// std::int64_t (bigint, or bigserial for an integer primary key), double
// (decimal, that is numeric without precision), bool (boolean), orm::Time
// (timestamptz, orm/pg_time.h), std::optional<orm::Time> (timestamptz, NULL
// when absent).
//
// Member functions that the builder detects on T:
//   - void isTenantScoped() const: the tenant-scope marker (Table::tenantScoped);
//   - BeforeCreate() (returning void or base::Status): run for each row before
//     the rest of the create chain.
//
// Thread safety: a Table is immutable once built; share it freely. Building
// (the TableBuilder chain) belongs to one thread, normally a function-local
// static initialiser.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "internal/orm/field_codec.h"
#include "internal/orm/naming.h"
#include "internal/orm/pg_time.h"
#include "internal/orm/sql_type.h"

namespace orm {

struct Column {
  std::string field;  // "TenantID"
  std::string name;   // "tenant_id"
  SqlType type;
  FieldKind kind = FieldKind::String;
  // The DEFAULT clause as SQL text ("'active'", "0"), or none.
  std::optional<std::string> defaultSQL;
  bool primaryKey = false;
  bool notNull = false;         // declared NOT NULL (the primary key is NOT NULL anyway)
  bool autoCreateTime = false;  // set to now() on insert when zero
  bool autoUpdateTime = false;  // set to now() on insert when zero, and on every update

  enum class Json { FieldName, Named, Omit };
  Json json = Json::FieldName;
  std::string jsonName;  // for Json::Named
  // The key under which the field is written to JSON, or empty when never.
  std::string jsonKey() const;

  // Typed access to the field of a row (the row is a T* passed as void*).
  std::function<Value(const void* row)> get;
  std::function<base::Status(void* row, const Value& text)> set;
  std::function<nlohmann::ordered_json(const void* row)> toJSON;
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;  // in field-declaration order
};

class Table {
 public:
  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  // The column called `name`, or nullptr.
  const Column* column(std::string_view name) const;
  // The primary-key column, or nullptr.
  const Column* primaryKey() const;

  // Soft delete applies: the table has a deleted_at column of an optional time.
  bool softDelete() const {
    return column("deleted_at") != nullptr && column("deleted_at")->kind == FieldKind::OptTime;
  }
  // The row type carries the tenant-scope marker isTenantScoped().
  bool tenantScoped() const { return tenantScoped_; }
  bool hasBeforeCreate() const { return static_cast<bool>(beforeCreate_); }
  // The outcome of building: an error when a column modifier came before
  // any column ("orm: column modifier before any column of <table>"; the
  // modifier did nothing). Schema synchronisation refuses such a table.
  base::Status built() const;

  // --- operations on a row of this table's type, passed as void* ---

  // Runs the row type's BeforeCreate, if it has one.
  base::Status beforeCreate(void* row) const;
  // Sets a string field by column name (tenant stamping uses it).
  base::Status setString(void* row, std::string_view column, std::string value) const;
  // The field of `column` in text form.
  base::Result<Value> get(const void* row, std::string_view column) const;
  // Fills a row from a result row whose columns are named `columnNames`;
  // unknown result columns are ignored.
  base::Status scan(void* row, const std::vector<std::string>& columnNames, const std::vector<Value>& values) const;
  // The row's JSON form: columns in declaration order under their JSON keys,
  // columns marked not written left out, optional times null when absent.
  nlohmann::ordered_json toJSON(const void* row) const;

 protected:
  explicit Table(std::string name) : name_(std::move(name)) {}
  void addColumn(Column c);
  // The column added last, or an error when there is none yet; the first
  // such error is kept for built().
  base::Result<Column*> last();
  // Per-column index declarations, resolved into indexes_ by rebuildIndexes.
  struct IndexDecl {
    size_t column;
    std::string name;  // empty: named by the rule
    bool unique;
  };
  void declareIndex(std::string name, bool unique);
  void rebuildIndexes();

  std::string name_;
  std::optional<base::Error> buildError_;
  std::vector<Column> columns_;
  std::vector<IndexDecl> indexDecls_;
  std::vector<Index> indexes_;
  bool tenantScoped_ = false;
  std::function<base::Status(void*)> beforeCreate_;
};

template <class T>
concept TenantScoped = requires(const T& t) {
  t.isTenantScoped();
};

template <class T>
concept HasBeforeCreate = requires(T& t) {
  t.BeforeCreate();
};

// Builds the Table of row type T. Column modifiers (.column, .index, .def,
// .json, ...) apply to the column added last.
template <class T>
class TableBuilder : public Table {
 public:
  explicit TableBuilder(std::string tableName) : Table(std::move(tableName)) {
    if constexpr (TenantScoped<T>) tenantScoped_ = true;
    if constexpr (HasBeforeCreate<T>) {
      beforeCreate_ = [](void* row) -> base::Status {
        T& r = *static_cast<T*>(row);
        if constexpr (std::is_same_v<decltype(r.BeforeCreate()), base::Status>) {
          return r.BeforeCreate();
        } else {
          r.BeforeCreate();
          return {};
        }
      };
    }
  }

  // The common header: id varchar(24) primary key, created_at, updated_at,
  // deleted_at (indexed, never written to JSON). T needs the fields ID,
  // CreatedAt, UpdatedAt (orm::Time) and DeletedAt (std::optional<orm::Time>).
  TableBuilder& withBase() {
    col("ID", &T::ID, varchar(24)).primaryKey().json("id");
    col("CreatedAt", &T::CreatedAt).autoCreateTime().json("created_at");
    col("UpdatedAt", &T::UpdatedAt).autoUpdateTime().json("updated_at");
    col("DeletedAt", &T::DeletedAt).index().noJson();
    return *this;
  }

  // A stored field. `member` may point into a base class of T.
  template <class F, class C>
  requires std::is_base_of_v<C, T> TableBuilder& col(std::string field, F C::*member, SqlType type) {
    constexpr FieldKind kind = detail::fieldKindOf<F>();
    F T::*m = static_cast<F T::*>(member);
    Column c;
    c.name = snakeCase(field);
    c.field = std::move(field);
    c.type = type;
    c.kind = kind;
    c.get = [m](const void* row) { return detail::toText(static_cast<const T*>(row)->*m); };
    c.set = [m](void* row, const Value& v) { return detail::fromText(v, static_cast<T*>(row)->*m); };
    c.toJSON = [m](const void* row) { return detail::toJSONValue(static_cast<const T*>(row)->*m); };
    addColumn(std::move(c));
    return *this;
  }
  // A stored field with the SQL type that its C++ type implies.
  template <class F, class C>
  requires std::is_base_of_v<C, T> TableBuilder& col(std::string field, F C::*member) {
    return col(std::move(field), member, detail::defaultSqlType(detail::fieldKindOf<F>()));
  }

  // Column modifiers.
  TableBuilder& column(std::string name) {
    if (auto c = last()) {
      (*c)->name = std::move(name);
      rebuildIndexes();
    }
    return *this;
  }
  TableBuilder& index() {
    declareIndex("", false);
    return *this;
  }
  TableBuilder& index(std::string name) {
    declareIndex(std::move(name), false);
    return *this;
  }
  TableBuilder& uniqueIndex() {
    declareIndex("", true);
    return *this;
  }
  TableBuilder& uniqueIndex(std::string name) {
    declareIndex(std::move(name), true);
    return *this;
  }
  // DEFAULT as SQL text: def("'active'"), def("0").
  TableBuilder& def(std::string sql) {
    if (auto c = last()) (*c)->defaultSQL = std::move(sql);
    return *this;
  }
  TableBuilder& primaryKey() {
    if (auto c = last()) (*c)->primaryKey = true;
    return *this;
  }
  TableBuilder& notNull() {
    if (auto c = last()) (*c)->notNull = true;
    return *this;
  }
  TableBuilder& autoCreateTime() {
    if (auto c = last()) (*c)->autoCreateTime = true;
    return *this;
  }
  TableBuilder& autoUpdateTime() {
    if (auto c = last()) (*c)->autoUpdateTime = true;
    return *this;
  }
  TableBuilder& json(std::string name) {
    if (auto c = last()) {
      (*c)->json = Column::Json::Named;
      (*c)->jsonName = std::move(name);
    }
    return *this;
  }
  TableBuilder& noJson() {
    if (auto c = last()) (*c)->json = Column::Json::Omit;
    return *this;
  }
};

// Starts the Table of T under an explicit table name; use
// orm::table<T>(orm::tableName("User")) for a name by the rule.
template <class T>
TableBuilder<T> table(std::string name) {
  return TableBuilder<T>(std::move(name));
}

// The metadata of row type T. Every row type specialises it (see the top of
// this file); there is no generic definition.
template <class T>
const Table& tableOf();

// The JSON form of a row (see Table::toJSON).
template <class T>
nlohmann::ordered_json toJSON(const T& row) {
  return tableOf<T>().toJSON(&row);
}

}  // namespace orm
