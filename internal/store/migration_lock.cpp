#include "internal/store/migration_lock.h"

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "internal/db/conn.h"
#include "internal/db/pool.h"

namespace store {
namespace {

const db::Params& lockKey() {
  static const db::Params key{std::to_string(kMigrationLockKey)};
  return key;
}

// Asks for the lock with `sql` (a pg_try_ form) until it is granted or ctx
// ends. Between two questions the session holds no snapshot, so a concurrent
// index build of the holder does not wait for this one.
base::Status askForLock(db::Conn& c, const base::Context& ctx, std::string_view sql) {
  for (;;) {
    auto r = c.exec(ctx, sql, lockKey());
    if (!r) return base::fail(r.error());
    if (r->scalar() == db::Value("t")) return {};
    if (ctx.waitUntil(base::Clock::now() + kMigrationLockPoll)) return base::fail(ctx.err().value_or(base::Error("")));
  }
}

// Behind a pooler: runs fn in one transaction on `conn` under
// pg_advisory_xact_lock on the migration key (which conflicts with the
// session locks of other starters and ends with the transaction), and logs
// one line.
base::Status underTransactionLock(orm::DB& database, db::PooledConn& conn,
                                  const std::function<base::Status(orm::Session&)>& fn, const base::Context& ctx) {
  base::logf(
      "[store] 检测到连接池（服务语句的后端不是连接时报告的那个），不取会话级迁移锁，"
      "迁移在一个事务内以 pg_advisory_xact_lock 互斥");
  auto begun = conn->exec(ctx, "BEGIN");
  base::Status locked =
      begun ? askForLock(*conn, ctx, "SELECT pg_try_advisory_xact_lock($1)") : base::Status(base::fail(begun.error()));
  if (!locked) {
    conn.discard();  // whatever it held ends with its transaction
    base::logf("[store] 取迁移 advisory lock 失败，跳过加锁继续: {}", locked.error().message());
    return fn(database);
  }
  orm::Session pinned = database.onConn(conn);
  base::Status result = fn(pinned);
  const base::Context endCtx = base::Context::background().withTimeout(kMigrationUnlockBound);
  if (result) {
    if (auto committed = conn->exec(endCtx, "COMMIT"); !committed) {
      result = base::fail(committed.error());
    }
  } else {
    (void)conn->exec(endCtx, "ROLLBACK");
  }
  if (conn->inTransaction()) {
    conn.discard();
  } else {
    conn.release();
  }
  return result;
}

}  // namespace

base::Status withMigrationLock(orm::DB& database, const std::function<base::Status(orm::Session&)>& fn,
                               std::chrono::milliseconds lockBound) {
  const auto& pool = database.pool();
  if (!pool) return fn(database);

  // One bound for taking the connection and waiting for the lock together;
  // when it passes, the lock statement is cancelled on the server.
  const base::Context ctx = base::Context::background().withTimeout(lockBound);
  auto conn = pool->acquire(ctx);
  if (!conn) {
    base::logf("[store] 取迁移锁连接失败，跳过加锁继续: {}", conn.error().message());
    return fn(database);
  }

  if ((*conn)->viaPooler()) return underTransactionLock(database, *conn, fn, ctx);
  if (auto locked = askForLock(**conn, ctx, "SELECT pg_try_advisory_lock($1)"); !locked) {
    // A grant racing the cancellation could still leave the lock on this
    // session: close the connection so nothing of it survives in the pool.
    // Closing it before the body also frees the slot of a one-connection pool.
    conn->discard();
    base::logf("[store] 取迁移 advisory lock 失败，跳过加锁继续: {}", locked.error().message());
    return fn(database);
  }

  // Released on every way out of the body, exceptions included.
  struct Unlocker {
    db::PooledConn& c;
    ~Unlocker() {
      const base::Context unlockCtx = base::Context::background().withTimeout(kMigrationUnlockBound);
      auto r = c->exec(unlockCtx, "SELECT pg_advisory_unlock($1)", lockKey());
      // false: this session did not hold the lock, so the run was not
      // serialised for all of its length.
      if (r && r->scalar() == db::Value("f")) {
        base::logf("[store] 迁移锁已丢失：pg_advisory_unlock 返回 false（本会话并未持有锁 {}）", kMigrationLockKey);
      }
      // Anything but a clean "true" leaves the lock's state unknown: close
      // the connection, which releases whatever it holds.
      if (!r || r->scalar() != db::Value("t")) {
        c.discard();
      } else {
        c.release();
      }
    }
  } unlocker{*conn};
  orm::Session pinned = database.onConn(*conn);
  return fn(pinned);
}

}  // namespace store
