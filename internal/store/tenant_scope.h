// Tenant scoping: a safety net inside the store that keeps every ordinary
// statement on a tenant-scoped row type within the tenant of its context.
//
// registerTenantScope installs four hooks on an opened database, after its
// migrations have run, each immediately before the mapper's own step:
//
//   "tenant:query"  (reads and counts)   addTenantWhere
//   "tenant:update"                       addTenantWhere
//   "tenant:delete" (soft delete too)     addTenantWhere
//   "tenant:create" (after the rows' BeforeCreate)  setTenantOnCreate
//
// A statement is scoped when its row type carries the marker isTenantScoped()
// (orm::Table::tenantScoped); a statement addressed by table name alone, raw
// SQL and row-by-row reads (Session::rows) are never touched.
//
// Callers choose the scope per statement through two context entries:
//
//   ctx.withValue<ctxKeyTenant>(std::string("t1"))  // restrict to tenant t1
//   ctx.withValue<ctxKeySystem>(true)               // switch scoping off
//
// The system marker counts only as a bool that is true. The tenant counts
// only as a non-empty std::string or const char* (a string literal stored
// as-is is a const char*; treating it as absent would silently turn the
// safety net off). Any other value type (a number, a std::string_view, the
// text "true" as system marker) counts as absent.
//
// Thread safety: the hooks keep no state; statements of any number of threads
// run through them at once. Install them before the database is shared.
#pragma once

#include <string>

#include "base/context.h"
#include "internal/orm/db.h"

namespace store {

// Context keys of the two scope entries; only the store reads them.
struct ctxKeySystem {};
struct ctxKeyTenant {};

// The system marker is set: a bool entry that is true.
bool isSystemCtx(const base::Context& ctx);
// The tenant of the context, or "" when the entry is absent or does not count.
std::string tenantFromCtx(const base::Context& ctx);

// The statement works on a row type that carries the tenant-scope marker.
bool isTenantScopedStmt(const orm::Statement& stmt);
// Adds "<qualifier>"."tenant_id" = $1 (the tenant bound) to a scoped
// statement of a tenant context without the system marker.
void addTenantWhere(orm::Statement& stmt);
// Sets tenant_id of every row of a scoped insert to the context's tenant
// (same conditions as addTenantWhere); otherwise the rows keep their own.
void setTenantOnCreate(orm::Statement& stmt);

// Installs the four hooks. A second call on the same database changes
// nothing (the names are taken already); nothing is reported.
void registerTenantScope(orm::DB& database);

}  // namespace store
