// Schema synchronisation against the test server (run under pg_virtualenv):
//   - BM_SyncUpToDate/N: an up-to-date schema of N tables, the whole sync;
//     counter "statements" is what it sends per run (one catalogue query,
//     whatever N is);
//   - BM_SelectOne: one "SELECT 1" round trip on the same pool, the yardstick;
//   - BM_PlanInMemory/N: the diff alone, no server.
#include <benchmark/benchmark.h>

#include <atomic>

#include "internal/orm/sample_rows_testutil.h"
#include "internal/orm/schema_sync.h"
#include "tests/pg/pgtest.h"

namespace {

base::Context bg() { return base::Context::background().withTimeout(std::chrono::seconds(60)); }

struct Fixture {
  std::unique_ptr<pgtest::TempDatabase> database;
  std::unique_ptr<orm::DB> db;
  std::vector<orm::Table> tables;
  std::atomic<long> statements{0};

  static Fixture& get() {
    static Fixture f;
    return f;
  }
  Fixture() {
    auto d = pgtest::TempDatabase::create();
    if (!d) return;
    database = std::move(*d);
    auto pool = db::Pool::open(database->dsn());
    if (!pool) return;
    db = std::make_unique<orm::DB>(*pool);
    for (int i = 0; i < 27; ++i) tables.push_back(orm::testutil::widgetTable("velmorax_b" + std::to_string(i)));
    db->setStatementObserver([this](std::string_view) { ++statements; });
  }
  std::vector<const orm::Table*> first(int n) {
    std::vector<const orm::Table*> out;
    for (int i = 0; i < n; ++i) out.push_back(&tables[static_cast<size_t>(i)]);
    return out;
  }
};

void BM_SyncUpToDate(benchmark::State& state) {
  Fixture& f = Fixture::get();
  if (!f.db) return state.SkipWithError("no test server (run under pg_virtualenv)");
  auto tables = f.first(static_cast<int>(state.range(0)));
  if (!orm::autoMigrate(*f.db, bg(), tables)) return state.SkipWithError("initial sync failed");
  f.statements = 0;
  for (auto _ : state) {
    if (!orm::autoMigrate(*f.db, bg(), tables)) return state.SkipWithError("sync failed");
  }
  state.counters["statements"] =
      benchmark::Counter(static_cast<double>(f.statements.load()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SyncUpToDate)->Arg(1)->Arg(27)->Unit(benchmark::kMicrosecond);

void BM_SelectOne(benchmark::State& state) {
  Fixture& f = Fixture::get();
  if (!f.db) return state.SkipWithError("no test server (run under pg_virtualenv)");
  for (auto _ : state) {
    if (!f.db->exec(bg(), "SELECT 1")) return state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_SelectOne)->Unit(benchmark::kMicrosecond);

void BM_PlanInMemory(benchmark::State& state) {
  Fixture& f = Fixture::get();
  std::vector<orm::Table> tables;
  for (int i = 0; i < state.range(0); ++i)
    tables.push_back(orm::testutil::widgetTable("velmorax_p" + std::to_string(i)));
  // Up to date: every column as the server spells it, every index present.
  std::vector<std::vector<orm::CatalogColumn>> cats;
  std::set<std::string> indexes;
  for (const auto& t : tables) {
    std::vector<orm::CatalogColumn> cols;
    for (const auto& c : t.columns()) {
      cols.push_back({c.name, c.type.serverSpelling(), c.primaryKey, orm::expectedServerDefault(c.defaultSQL, c.type)});
    }
    cats.push_back(std::move(cols));
    for (const auto& i : t.indexes()) indexes.insert(i.name);
  }
  (void)f;
  for (auto _ : state) {
    size_t n = 0;
    for (size_t i = 0; i < tables.size(); ++i) n += orm::planTable(tables[i], &cats[i], indexes).size();
    if (n != 0) return state.SkipWithError("plan not empty");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlanInMemory)->Arg(27)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
