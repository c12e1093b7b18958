// How the value of a stored field travels: its C++ type (FieldKind), the SQL
// type that the C++ type implies, its PostgreSQL text form in both
// directions, and its JSON form.
//
// NULL reads as the zero value of a non-optional field, as the columns are
// nullable while the fields are plain values; an optional time reads NULL as
// absent and writes absent as NULL.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "internal/orm/pg_time.h"
#include "internal/orm/sql_type.h"

namespace orm {

// A value in PostgreSQL's text form; std::nullopt is SQL NULL. The same type
// as db::Value / db::Param.
using Value = std::optional<std::string>;

// The C++ type of a field, which decides how values are read and written.
enum class FieldKind { String, Int64, Double, Bool, Time, OptTime };

namespace detail {
template <class F>
constexpr FieldKind fieldKindOf() {
  if constexpr (std::is_same_v<F, std::string>)
    return FieldKind::String;
  else if constexpr (std::is_same_v<F, std::int64_t>)
    return FieldKind::Int64;
  else if constexpr (std::is_same_v<F, double>)
    return FieldKind::Double;
  else if constexpr (std::is_same_v<F, bool>)
    return FieldKind::Bool;
  else if constexpr (std::is_same_v<F, Time>)
    return FieldKind::Time;
  else if constexpr (std::is_same_v<F, std::optional<Time>>)
    return FieldKind::OptTime;
  else
    static_assert(sizeof(F) == 0, "unsupported field type");
}

// The SQL type of a field whose declaration names none: text, bigint,
// decimal, boolean, timestamptz.
SqlType defaultSqlType(FieldKind kind);
// Text conversions of field values (PostgreSQL text form).
Value toText(const std::string& v);
Value toText(std::int64_t v);
Value toText(double v);
Value toText(bool v);
Value toText(const Time& v);
Value toText(const std::optional<Time>& v);
base::Status fromText(const Value& text, std::string& out);
base::Status fromText(const Value& text, std::int64_t& out);
base::Status fromText(const Value& text, double& out);
base::Status fromText(const Value& text, bool& out);
base::Status fromText(const Value& text, Time& out);
base::Status fromText(const Value& text, std::optional<Time>& out);
// JSON conversions: times as formatTimeJSON, an absent optional time as null.
nlohmann::ordered_json toJSONValue(const std::string& v);
nlohmann::ordered_json toJSONValue(std::int64_t v);
nlohmann::ordered_json toJSONValue(double v);
nlohmann::ordered_json toJSONValue(bool v);
nlohmann::ordered_json toJSONValue(const Time& v);
nlohmann::ordered_json toJSONValue(const std::optional<Time>& v);
}  // namespace detail

}  // namespace orm
