#include "internal/store/tenant_scope.h"

namespace store {

void registerTenantScope(orm::DB&) {}

}  // namespace store
