/*
 * Maps each kind of column type to its two spellings and builds the type values. Only varchar
 * carries a length; the other builders set it to 0, so two values of the same kind compare equal.
 */
#include "internal/orm/sql_type.h"

#include <fmt/format.h>

namespace orm {

std::string SqlType::ddl() const {
  switch (kind) {
    case SqlKind::Varchar: return fmt::format("varchar({})", length);
    case SqlKind::Text: return "text";
    case SqlKind::Jsonb: return "jsonb";
    case SqlKind::Bigint: return "bigint";
    case SqlKind::Decimal: return "decimal";
    case SqlKind::Boolean: return "boolean";
    case SqlKind::Timestamptz: return "timestamptz";
    case SqlKind::Bigserial: return "bigserial";
  }
  // Every enumerator returns above, so only a value outside the enum gets here.
  return "text";
}

std::string SqlType::serverSpelling() const {
  switch (kind) {
    case SqlKind::Varchar: return fmt::format("character varying({})", length);
    case SqlKind::Text: return "text";
    case SqlKind::Jsonb: return "jsonb";
    case SqlKind::Bigint:
    // In PostgreSQL bigserial is shorthand for a bigint with a sequence default, so the catalogue
    // never reports it.
    case SqlKind::Bigserial: return "bigint";
    case SqlKind::Decimal: return "numeric";
    case SqlKind::Boolean: return "boolean";
    case SqlKind::Timestamptz: return "timestamp with time zone";
  }
  return "text";
}

// PostgreSQL's varchar takes 1 to 10,485,760 characters; any other size
// cannot be declared, and the column is text.
SqlType varchar(int n) {
  constexpr int kLongestVarchar = 10'485'760;
  // Both 0 and 10,485,761 give text, with no trace of the size asked for.
  if (n < 1 || n > kLongestVarchar) return text();
  return SqlType{SqlKind::Varchar, n};
}
SqlType text() { return SqlType{SqlKind::Text, 0}; }
SqlType jsonb() { return SqlType{SqlKind::Jsonb, 0}; }
SqlType bigint() { return SqlType{SqlKind::Bigint, 0}; }
SqlType decimal() { return SqlType{SqlKind::Decimal, 0}; }
SqlType boolean() { return SqlType{SqlKind::Boolean, 0}; }
SqlType timestamptz() { return SqlType{SqlKind::Timestamptz, 0}; }
SqlType bigserial() { return SqlType{SqlKind::Bigserial, 0}; }

}  // namespace orm
