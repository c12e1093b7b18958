/*
 * Confines statements to the tenant named in their context. The hooks ask scopeOf for that tenant:
 * an empty answer leaves the statement as it is, otherwise reads, updates and deletes gain a
 * condition and inserts have their rows stamped. The hooks must run before the mapper's own step,
 * which would otherwise work on the unscoped statement.
 */
#include "internal/store/tenant_scope.h"

#include <any>

namespace store {

bool isSystemCtx(const base::Context& ctx) {
  const std::any* v = ctx.value<ctxKeySystem>();
  if (v == nullptr) return false;
  // The pointer form of any_cast gives null for another type instead of throwing, so a marker
  // stored as text reads as unset.
  const bool* b = std::any_cast<bool>(v);
  return b != nullptr && *b;
}

std::string tenantFromCtx(const base::Context& ctx) {
  const std::any* v = ctx.value<ctxKeyTenant>();
  if (v == nullptr) return "";
  if (const std::string* s = std::any_cast<std::string>(v)) return *s;
  if (const char* const* p = std::any_cast<const char*>(v)) return *p != nullptr ? std::string(*p) : std::string();
  return "";
}

bool isTenantScopedStmt(const orm::Statement& stmt) { return stmt.table != nullptr && stmt.table->tenantScoped(); }

namespace {

// The tenant that a scoped statement is restricted to, or "" when it runs
// unscoped.
std::string scopeOf(const orm::Statement& stmt) {
  if (!isTenantScopedStmt(stmt) || isSystemCtx(stmt.ctx)) return "";
  return tenantFromCtx(stmt.ctx);
}

}  // namespace

void addTenantWhere(orm::Statement& stmt) {
  std::string tenant = scopeOf(stmt);
  if (tenant.empty()) return;
  stmt.addWhere(orm::quoteIdent(stmt.qualifier()) + ".\"tenant_id\" = $1", {std::move(tenant)});
}

void setTenantOnCreate(orm::Statement& stmt) {
  const std::string tenant = scopeOf(stmt);
  if (tenant.empty()) return;
  for (void* row : stmt.rows) {
    if (auto st = stmt.table->setString(row, "tenant_id", tenant); !st) {
      // The first failing row ends the loop; rows before it already carry the tenant.
      stmt.addError(st.error());
      return;
    }
  }
}

void registerTenantScope(orm::DB& database) {
  orm::Callbacks& cb = database.callbacks();
  (void)cb.query().before("orm:query").add("tenant:query", addTenantWhere);
  (void)cb.update().before("orm:update").add("tenant:update", addTenantWhere);
  (void)cb.del().before("orm:delete").add("tenant:delete", addTenantWhere);
  (void)cb.create().before("orm:create").add("tenant:create", setTenantOnCreate);
}

}  // namespace store
