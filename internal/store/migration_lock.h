// The cross-process migration lock: one run of the migration runner at a
// time, across every process that opens the same database.
//
// Runs are serialised by PostgreSQL advisory lock 20260721.
// withMigrationLock takes one pooled connection for the lock and asks for the
// lock there (pg_try_advisory_lock every kMigrationLockPoll), connection and
// lock within one bound (60 s). It asks rather than queues: a statement that
// queues for the lock holds a snapshot all the while, and a concurrent index
// build of the lock's holder waits for every such snapshot, a deadlock. When
// the bound passes, the connection is closed rather than given back. With the
// lock held the body runs on the lock's connection (a pool of one connection
// cannot deadlock); without it, on the pool. Afterwards the lock is released
// under kMigrationUnlockBound; an unlock that answers false (the session did
// not hold the lock) is logged as a lost lock; if it fails the connection is
// closed, which releases the lock on the server.
//
// Behind a pooler (the serving process is not the one announced at
// connection start) no session lock is taken: the statements of one client
// connection may reach different server sessions, so such a lock could stay
// on a session that the pooler keeps. The whole run is then one transaction
// under pg_advisory_xact_lock on the same key, in session pooling too; its
// COMMIT (or ROLLBACK, when the body failed) ends the lock and has the
// unlock's bound. A transaction that is still open afterwards closes its
// connection.
//
// Thread safety: concurrent calls on a shared pool are safe (and serialised by
// the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "internal/orm/db.h"

namespace store {

inline constexpr std::int64_t kMigrationLockKey = 20260721;
// The one bound for taking the lock's connection and waiting for the lock.
inline constexpr std::chrono::milliseconds kMigrationLockBound{60'000};
// The bound on giving the lock up: the unlock of the session lock, or the
// COMMIT or ROLLBACK that ends the pooler path's transaction.
inline constexpr std::chrono::milliseconds kMigrationUnlockBound{5'000};
// How often a run that waits for the migration lock asks for it again.
inline constexpr std::chrono::milliseconds kMigrationLockPoll{100};

// Runs fn once, with the lock when it can be had within `lockBound`, and
// returns exactly what fn returned (or, behind a pooler, the error of a
// COMMIT that failed after it). fn gets the session to run on: pinned to the
// lock's connection when the lock is held, else the database itself.
base::Status withMigrationLock(orm::DB& database, const std::function<base::Status(orm::Session&)>& fn,
                               std::chrono::milliseconds lockBound = kMigrationLockBound);

}  // namespace store
