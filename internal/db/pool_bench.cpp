// Costs of the database layer against the server in the PG* environment
// (run under pg_virtualenv): one round trip on a bare connection, the same
// through the pool, and the pool's own acquire/give-back under contention.
#include <benchmark/benchmark.h>

#include "internal/db/pool.h"

namespace {

base::Context ctx() { return base::Context::background(); }

void BM_ConnSelect1(benchmark::State& state) {
  auto conn = db::Conn::open("", ctx());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*conn)->exec(ctx(), "SELECT 1"));
}
BENCHMARK(BM_ConnSelect1);

void BM_PoolSelect1(benchmark::State& state) {
  static std::shared_ptr<db::Pool> pool;
  if (state.thread_index() == 0) {
    auto p = db::Pool::open("");
    if (p) {
      pool = *p;
      pool->setMaxOpenConns(4);
      pool->setMaxIdleConns(4);
    }
  }
  for (auto _ : state) {
    if (!pool) {
      state.SkipWithError("no server");
      break;
    }
    benchmark::DoNotOptimize(pool->exec(ctx(), "SELECT 1"));
  }
}
BENCHMARK(BM_PoolSelect1)->Threads(1)->Threads(8)->UseRealTime();

void BM_PoolAcquireRelease(benchmark::State& state) {
  static std::shared_ptr<db::Pool> pool;
  if (state.thread_index() == 0) {
    auto p = db::Pool::open("");
    if (p) {
      pool = *p;
      pool->setMaxOpenConns(2);
      pool->setMaxIdleConns(2);
    }
  }
  for (auto _ : state) {
    if (!pool) {
      state.SkipWithError("no server");
      break;
    }
    auto c = pool->acquire(ctx());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
