// The mapper's own steps, the last callback of each chain: each builds the
// statement's SQL (orm/sql_build.h), sends it through the statement's
// session and keeps the outcome on the statement.
//
//   create: "orm:before_create" (each row's BeforeCreate), [hooks], "orm:create"
//   query:  [hooks], "orm:query"     (find, first and count)
//   update: [hooks], "orm:update"
//   delete: [hooks], "orm:delete"    (soft delete where the table has deleted_at)
//
// Thread safety: the steps keep no state; a statement is run by one thread.
#pragma once

#include "internal/orm/chain.h"
#include "internal/orm/statement.h"

namespace orm {

// Adds the steps above to the (empty) chains of `callbacks`.
void addMapperSteps(Callbacks& callbacks);
// The query step by itself: a read that passes no hook (Session::rows).
void queryStep(Statement& s);

}  // namespace orm
