// Tenant scoping of the statements on tenant-scoped row types.
//
// registerTenantScope installs the scoping hooks on an opened database, after
// its migrations have run. The hooks themselves are not in place yet: until
// they are, registration changes nothing and every statement runs unscoped.
#pragma once

#include "internal/orm/db.h"

namespace store {

void registerTenantScope(orm::DB& database);

}  // namespace store
