/*
 * Keeps the columns and indexes of a row type and reads, fills and serialises its rows through the
 * accessors stored in each column. During building, modifiers reach the newest column through
 * last(), and a modifier without a column leaves an error for built() to return. Index
 * declarations are kept as given, and the index list is derived from them afresh. Rows arrive as
 * void* and must be of the type the table was built for; nothing here checks that.
 */
#include "internal/orm/table.h"

#include <fmt/format.h>

namespace orm {

// An empty key makes toJSON skip the column, so a column named with json("") is left out just like
// one marked noJson().
std::string Column::jsonKey() const {
  switch (json) {
    case Json::FieldName: return field;
    case Json::Named: return jsonName;
    case Json::Omit: return "";
  }
  return field;
}

// --- Table ---

const Column* Table::column(std::string_view name) const {
  for (const Column& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Column* Table::primaryKey() const {
  for (const Column& c : columns_) {
    if (c.primaryKey) return &c;
  }
  return nullptr;
}

void Table::addColumn(Column c) { columns_.push_back(std::move(c)); }

// The pointer goes into columns_ and holds only until the next addColumn, which may move the
// columns.
base::Result<Column*> Table::last() {
  if (columns_.empty()) {
    base::Error err("orm: column modifier before any column of " + name_);
    if (!buildError_) buildError_ = err;
    return base::fail(std::move(err));
  }
  return &columns_.back();
}

base::Status Table::built() const {
  if (buildError_) return base::fail(*buildError_);
  return {};
}

void Table::declareIndex(std::string name, bool unique) {
  // Without a column, size() - 1 below would wrap around. The declaration stores the position, not
  // the name, so it survives a later rename.
  if (!last()) return;
  indexDecls_.push_back(IndexDecl{columns_.size() - 1, std::move(name), unique});
  rebuildIndexes();
}

// Runs again after a rename because unnamed indexes follow the column's current name: on table t,
// APIKey with .index().column("key") goes from idx_t_api_key to idx_t_key.
void Table::rebuildIndexes() {
  indexes_.clear();
  // Indexes in the order of their first declaration; columns of a shared
  // name in field-declaration order.
  for (const IndexDecl& d : indexDecls_) {
    std::string name = d.name.empty() ? indexName(name_, columns_[d.column].name) : d.name;
    Index* idx = nullptr;
    for (Index& i : indexes_) {
      if (i.name == name) idx = &i;
    }
    if (!idx) {
      indexes_.push_back(Index{name, false, {}});
      idx = &indexes_.back();
    }
    // One unique declaration makes the whole shared index unique, whatever the others say.
    idx->unique = idx->unique || d.unique;
  }
  for (Index& idx : indexes_) {
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      for (const IndexDecl& d : indexDecls_) {
        if (d.column != ci) continue;
        std::string name = d.name.empty() ? indexName(name_, columns_[d.column].name) : d.name;
        if (name == idx.name) {
          idx.columns.push_back(columns_[ci].name);
          // A column declared twice under one index name is listed once.
          break;
        }
      }
    }
  }
}

base::Status Table::beforeCreate(void* row) const {
  if (!beforeCreate_) return {};
  return beforeCreate_(row);
}

base::Status Table::setString(void* row, std::string_view column, std::string value) const {
  const Column* c = this->column(column);
  if (!c) return base::fail(fmt::format("orm: {} has no column {}", name_, column));
  // Refused by kind before set is tried, so even "3" for an integer column is an error.
  if (c->kind != FieldKind::String)
    return base::fail(fmt::format("orm: column {}.{} is not a text field", name_, column));
  return c->set(row, Value(std::move(value)));
}

base::Result<Value> Table::get(const void* row, std::string_view column) const {
  const Column* c = this->column(column);
  if (!c) return base::fail(fmt::format("orm: {} has no column {}", name_, column));
  return c->get(row);
}

base::Status Table::scan(void* row, const std::vector<std::string>& columnNames,
                         const std::vector<Value>& values) const {
  // Stops at the shorter list. Fields without a result column keep their values, and after a
  // failure the columns already set stay changed.
  for (size_t i = 0; i < columnNames.size() && i < values.size(); ++i) {
    const Column* c = column(columnNames[i]);
    if (!c) continue;
    if (auto st = c->set(row, values[i]); !st) {
      return base::fail(base::Error::wrap(fmt::format("orm: {}.{}: ", name_, c->name), st.error()));
    }
  }
  return {};
}

nlohmann::ordered_json Table::toJSON(const void* row) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Column& c : columns_) {
    std::string key = c.jsonKey();
    if (key.empty()) continue;
    // Keys keep insertion order. If two columns share a key, the later value replaces the earlier
    // one in its place.
    out[key] = c.toJSON(row);
  }
  return out;
}

}  // namespace orm
