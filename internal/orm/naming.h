// The naming rules of stored things: the column of a field, the table of a
// row type, the index of a column, and how a name is quoted in SQL.
//
//   - column: the field name in lower snake case, a run of capitals counting
//     as one word (APIKey -> api_key, QRImage -> qr_image, TaskID -> task_id);
//   - table: kTablePrefix + the type name in lower snake case, never plural
//     (User -> velmorax_user);
//   - index: "idx_" + table + "_" + column.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>

namespace orm {

// The prefix of every table named by the rule.
inline constexpr std::string_view kTablePrefix = "velmorax_";

// Field name -> column name: lower snake case, a run of capitals one word.
std::string snakeCase(std::string_view fieldName);
// Type name -> table name: kTablePrefix + snakeCase(typeName), never plural.
std::string tableName(std::string_view typeName);
// "idx_" + table + "_" + column.
std::string indexName(std::string_view table, std::string_view column);

// `name` as an SQL identifier: in double quotes, embedded quotes doubled.
std::string quoteIdent(std::string_view name);

}  // namespace orm
