#!/usr/bin/env bash
# The opening under a live gateway load: pgbench runs the gateway's hot path
# (insert a usage event, insert a ledger entry, read the setting) at a fixed
# rate against a throwaway PostgreSQL server while mirasol opens the store,
# and reports the load's latency (p50, p99, max; pgbench's per-transaction
# log, which counts from each transaction's scheduled start, so a stall also
# shows in the transactions that queued behind it; and the longest wait of a
# transaction of its own, schedule lag left out) over the time the openings
# ran, in four cases:
#   baseline   no opening;
#   uptodate   openings of an up-to-date database, back to back;
#   index      one opening that builds migration 1's index over a credit
#              ledger of LEDGER_ROWS rows (2,000,000);
#   reader     one opening whose ALTER meets a reader that holds the table
#              for READER_SECONDS (30) s.
# Targets: uptodate and index within 1.5x of the baseline's p99 and under
# 500 ms at most; reader: no transaction waits longer than the lock bound
# (3 s) plus 200 ms itself, and the opening completes after the reader ends.
# Prints one line per case:
#   load <case>: p50 <us> us, p99 <us> us, max <us> us, <n> transactions, opening <ms> ms, exit <status>
#
# Usage: bench/opening_load_bench.sh [path/to/mirasol]
# (LOAD_RATE=500 transactions per second, LEDGER_ROWS, READER_SECONDS)
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  bin=$(realpath "${1:-$root/build/release/cmd/mirasol/mirasol}")
  [[ -x "$bin" ]] || { echo "mirasol not found at $bin (build the release preset first)" >&2; exit 2; }
  exec pg_virtualenv -o max_connections=100 -- "$0" --inside "$bin"
fi

bin=$2
rate=${LOAD_RATE:-500}
ledger_rows=${LEDGER_ROWS:-2000000}
reader_seconds=${READER_SECONDS:-30}
bindir=$(pg_config --bindir)
psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1)
pgbench_bin=$bindir/pgbench
work=$(mktemp -d)
reader_pid=
cleanup() {
  [[ -n $reader_pid ]] && kill "$reader_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n ${BENCH_KEEP:-} ]] && trap - EXIT

export VOLC_API_KEY=bench-key VOLC_ASR_RESOURCE_ID=asr VOLC_TTS_RESOURCE_ID=tts VOLC_TTS_VOICE=voice
export VELMORAX_SECRET_KEY=bench-passphrase
export POSTGRES_DSN="dbname=load"
db=load

createdb "$db"
"$bin" >"$work/first.out" 2>"$work/first.log" || { cat "$work/first.log" >&2; exit 1; }
"${psql[@]}" -d "$db" <<SQL
INSERT INTO velmorax_credit_ledger (id, created_at, updated_at, tenant_id, kind, credits_micro, ref, memo)
SELECT 'seed' || g, now(), now(), 't' || (g % 100), CASE WHEN g % 4 = 0 THEN 'grant' ELSE 'consume' END,
       1000, CASE WHEN g % 4 = 0 THEN 'ref' || g ELSE '' END, ''
FROM generate_series(1, $ledger_rows) g;
VACUUM ANALYZE velmorax_credit_ledger;
SQL

cat >"$work/hot.sql" <<'SQL'
\set t random(1, 100)
\set n random(1, 9000000000000000000)
INSERT INTO velmorax_usage_event (id, created_at, updated_at, tenant_id, owner, task_id, model, prompt_tok, comp_tok, total_tok, credits_micro, cost_micros, exceeded, ts) VALUES ('u' || :n, now(), now(), 't' || :t, 'owner', 'task' || :n, 'model', 100, 50, 150, 150, 20, false, 0);
INSERT INTO velmorax_credit_ledger (id, created_at, updated_at, tenant_id, kind, credits_micro, ref, memo) VALUES ('c' || :n, now(), now(), 't' || :t, 'consume', -150, '', '');
SELECT value FROM velmorax_setting WHERE key = 'voice_config' AND deleted_at IS NULL;
SQL

now_us() { echo $(($(date +%s%N) / 1000)); }

# load CASE SECONDS: starts pgbench in the background for SECONDS, after a
# checkpoint, so that no case pays for the writes of the one before.
load() {
  "${psql[@]}" -d "$db" -c CHECKPOINT
  mkdir -p "$work/$1"
  "$pgbench_bin" -n -f "$work/hot.sql" -c 8 -j 4 -R "$rate" -T "$2" -l --log-prefix="$work/$1/tx" "$db" \
    >"$work/$1/pgbench.out" 2>&1 &
  load_pid=$!
}

# stats CASE FROM_US TO_US OPENING_MS STATUS: the latency of the transactions
# that ran at any time within [FROM, TO].
stats() {
  cat "$work/$1"/tx* | awk -v from="$2" -v to="$3" '{
      end = $5 * 1000000 + $6; start = end - $3
      if (end >= from && start <= to) print $3, $3 - $7 }' | sort -n | awk -v c="$1" -v o="$4" -v s="$5" '
    { v[NR] = $1; if ($2 > own) own = $2 }
    END {
      if (NR == 0) { printf "load %s: no transactions\n", c; exit }
      p50 = v[int(NR * 0.50 + 0.5) > 0 ? int(NR * 0.50 + 0.5) : 1]
      p99 = v[int(NR * 0.99 + 0.5) > 0 ? int(NR * 0.99 + 0.5) : 1]
      printf "load %s: p50 %d us, p99 %d us, max %d us, longest own wait %d us, %d transactions, opening %s ms, exit %s\n", c, p50, p99, v[NR], own, NR, o, s
    }'
}

# ---- baseline: 10 s of load, the middle 8 s measured.
load baseline 10
sleep 1
from=$(now_us)
sleep 8
to=$(now_us)
wait "$load_pid" || { cat "$work/baseline/pgbench.out" >&2; exit 1; }
stats baseline "$from" "$to" - -

# ---- up-to-date openings, back to back for 8 s.
load uptodate 10
sleep 1
from=$(now_us)
n=0
status=0
while (($(now_us) - from < 8000000)); do
  "$bin" >/dev/null 2>"$work/uptodate/mirasol.log" || status=$?
  n=$((n + 1))
done
to=$(now_us)
wait "$load_pid"
stats uptodate "$from" "$to" "$(((to - from) / 1000 / n)) (mean of $n)" "$status"

# ---- migration 1's index over the ledger, built by one opening.
"${psql[@]}" -d "$db" -c "DELETE FROM velmorax_schema_migration WHERE id = 1" -c "DROP INDEX idx_ledger_grant_ref"
load index 60
sleep 2
from=$(now_us)
status=0
"$bin" >/dev/null 2>"$work/index/mirasol.log" || status=$?
to=$(now_us)
kill -INT "$load_pid" 2>/dev/null || true
wait "$load_pid" || true
grep -q '迁移 #1(ledger_grant_ref_unique) 已应用' "$work/index/mirasol.log" || status="$status, index not built"
stats index "$from" "$to" "$(((to - from) / 1000))" "$status"

# ---- an ALTER behind a reader that holds velmorax_usage_event.
"${psql[@]}" -d "$db" -c "ALTER TABLE velmorax_usage_event DROP COLUMN currency"
load reader $((reader_seconds + 30))
sleep 2
"${psql[@]}" -d "$db" -c "BEGIN" -c "SELECT count(*) FROM velmorax_usage_event" \
  -c "SELECT pg_sleep($reader_seconds)" -c "COMMIT" >/dev/null &
reader_pid=$!
sleep 0.5
from=$(now_us)
status=0
"$bin" >/dev/null 2>"$work/reader/mirasol.log" || status=$?
to=$(now_us)
wait "$reader_pid" || true
reader_pid=
kill -INT "$load_pid" 2>/dev/null || true
wait "$load_pid" || true
stats reader "$from" "$to" "$(((to - from) / 1000))" "$status"
echo "reader: $(grep -c '等锁超过 DB_LOCK_TIMEOUT' "$work/reader/mirasol.log" || true) retries logged by the opening"
