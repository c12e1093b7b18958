#!/usr/bin/env bash
# The database half of scripts/bench, run inside its throwaway PostgreSQL
# server (pg_virtualenv sets PG*; the server preloads pg_stat_statements).
# Writes into RAW_DIR:
#   db.json, orm.json   Google Benchmark reports of db_bench and orm_sync_bench
#   mirasol.txt         the output of bench/mirasol_bench.sh
#   opening_load.txt    the output of bench/opening_load_bench.sh
#   *.log               what each of them wrote on standard error
# Every benchmark runs even when an earlier one fails; the exit status is
# non-zero when any of them failed or was not built.
#
# Usage (from scripts/bench): bench_pg.sh BUILD_DIR RAW_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
raw=$2
reps=${BENCH_REPETITIONS:-5}
status=0

gbench() {
  local name=$1 bin=$2
  if [[ ! -x $bin ]]; then
    echo "bench_pg: $bin was not built" >"$raw/$name.log"
    status=1
    return
  fi
  if ! "$bin" --benchmark_format=json --benchmark_repetitions="$reps" \
      >"$raw/$name.json" 2>"$raw/$name.log"; then
    status=1
  fi
}

gbench db "$build/internal/db/db_bench"
gbench orm "$build/internal/orm/orm_sync_bench"

if ! "$root/bench/mirasol_bench.sh" --inside "$build/cmd/mirasol/mirasol" \
    >"$raw/mirasol.txt" 2>"$raw/mirasol.log"; then
  status=1
fi
if ! "$root/bench/opening_load_bench.sh" --inside "$build/cmd/mirasol/mirasol" \
    >"$raw/opening_load.txt" 2>"$raw/opening_load.log"; then
  status=1
fi
exit "$status"
