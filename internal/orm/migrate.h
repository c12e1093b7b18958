// The diff behind Session::autoMigrate, exposed for tests and for callers
// that want to see the DDL a synchronisation would send.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/orm/db.h"
#include "internal/orm/table.h"

namespace orm {

// How pg_get_expr spells a declared DEFAULT on a column of `type`
// ("'active'" on varchar -> "'active'::character varying", "0" -> "0",
// "-1" -> "'-1'::integer"); none for no default or NULL.
std::optional<std::string> expectedServerDefault(const std::optional<std::string>& declared, const SqlType& type);
// A default as read from the catalogue; NULL and NULL::type count as none.
std::optional<std::string> normaliseServerDefault(const std::optional<std::string>& expr);

// The statements that bring table `t` in line: `existing` holds its columns
// as the catalogue has them, or nullptr when the table does not exist;
// `existingIndexes` the index names of the current schema.
std::vector<std::string> planTable(const Table& t, const std::vector<CatalogColumn>* existing,
                                   const std::set<std::string>& existingIndexes);

}  // namespace orm
