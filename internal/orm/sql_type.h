// The SQL types of stored fields, spelled two ways: as DDL declares them and
// as the catalogue (format_type) reports them.
//
// Thread safety: plain values and functions of their arguments.
#pragma once

#include <string>

namespace orm {

enum class SqlKind { Varchar, Text, Jsonb, Bigint, Decimal, Boolean, Timestamptz, Bigserial };

struct SqlType {
  SqlKind kind = SqlKind::Text;
  int length = 0;  // varchar only

  // The DDL form: "varchar(64)", "text", "jsonb", "bigint", "decimal",
  // "boolean", "timestamptz", "bigserial".
  std::string ddl() const;
  // What format_type(atttypid, atttypmod) reports for a column of this type:
  // "character varying(64)", "numeric", "timestamp with time zone", ...
  // (bigserial reports "bigint").
  std::string serverSpelling() const;
  bool operator==(const SqlType&) const = default;
};

// varchar(n) for n from 1 to 10,485,760; text for any other n.
SqlType varchar(int n);
SqlType text();
SqlType jsonb();
SqlType bigint();
SqlType decimal();
SqlType boolean();
SqlType timestamptz();
SqlType bigserial();

}  // namespace orm
