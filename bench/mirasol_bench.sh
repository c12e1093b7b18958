#!/usr/bin/env bash
# Whole-process benchmark of mirasol against a throwaway PostgreSQL server:
#   1. statements mirasol sends on an up-to-date database (pg_stat_statements;
#      target: at most 5, whatever the number of tables);
#   2. median wall time of mirasol on an up-to-date database divided by that
#      of the real psql binary running -X -c 'select 1' (target: <= 1.2);
#   3. median time of opening an empty database divided by psql -f of the
#      resulting pg_dump --schema-only (target: <= 1.5);
#   4. median wall time of mirasol on an up-to-date database divided by that
#      of psql -X -f sending the same upsert of the setting: the commit's
#      flush is in both, so this is the honest floor (target: <= 1.15).
#
# Usage: bench/mirasol_bench.sh [path/to/mirasol]   (RUNS=21 by default)
# Default binary: build/release/cmd/mirasol/mirasol (cmake --preset release).
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  bin=${1:-$root/build/release/cmd/mirasol/mirasol}
  bin=$(realpath "$bin")
  [[ -x "$bin" ]] || { echo "mirasol not found at $bin (build the release preset first)" >&2; exit 2; }
  exec pg_virtualenv -o shared_preload_libraries=pg_stat_statements -o max_connections=100 -- \
    "$0" --inside "$bin"
fi

bin=$2
runs=${RUNS:-21}
psql_bin="$(pg_config --bindir)/psql"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VOLC_API_KEY=bench-key VOLC_ASR_RESOURCE_ID=asr VOLC_TTS_RESOURCE_ID=tts VOLC_TTS_VOICE=voice
export VELMORAX_SECRET_KEY=bench-passphrase
unset POSTGRES_DSN

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Runs "$@" quietly and prints its wall time in microseconds.
timed() {
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000))
}

"$psql_bin" -X -q -d postgres -c 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements' >/dev/null

# Empty databases: mirasol's opening vs replaying the schema it produces.
for i in $(seq 1 "$runs"); do
  createdb "empty_$i"
  POSTGRES_DSN="dbname=empty_$i" timed "$bin"
done >"$work/empty_open"
pg_dump --schema-only -d empty_1 >"$work/schema.sql"
for i in $(seq 1 "$runs"); do
  createdb "replay_$i"
  timed "$psql_bin" -X -q -v ON_ERROR_STOP=1 -d "replay_$i" -f "$work/schema.sql"
done >"$work/replay"

# Up-to-date database: statement count of one run, then wall times.
createdb uptodate
POSTGRES_DSN="dbname=uptodate" "$bin" >/dev/null 2>&1
"$psql_bin" -X -q -d postgres -c 'SELECT pg_stat_statements_reset()' >/dev/null
POSTGRES_DSN="dbname=uptodate" "$bin" >/dev/null 2>&1
statements=$("$psql_bin" -X -At -d postgres -c \
  "SELECT coalesce(sum(s.calls), 0) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
   WHERE d.datname = 'uptodate'")
"$psql_bin" -X -At -d postgres -c \
  "SELECT s.calls || '  ' || left(regexp_replace(s.query, '\s+', ' ', 'g'), 100)
   FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
   WHERE d.datname = 'uptodate' ORDER BY s.calls DESC, s.query" >"$work/statements"

for i in $(seq 1 "$runs"); do POSTGRES_DSN="dbname=uptodate" timed "$bin"; done >"$work/uptodate"
for i in $(seq 1 "$runs"); do timed "$psql_bin" -X -d uptodate -c 'select 1'; done >"$work/psql"
# The upsert mirasol sends, with a value of the same size as its JSON.
value=$("$psql_bin" -X -At -d uptodate -c "SELECT value FROM velmorax_setting WHERE key = 'voice_config'")
cat >"$work/upsert.sql" <<SQL
INSERT INTO "velmorax_setting" ("id","created_at","updated_at","deleted_at","key","value") VALUES ('$(date +%s%N | cut -c1-19)', now(), now(), NULL, 'voice_config', '${value//\'/\'\'}') ON CONFLICT ("key") DO UPDATE SET "value" = excluded."value", "updated_at" = excluded."updated_at", "deleted_at" = NULL;
SQL
for i in $(seq 1 "$runs"); do timed "$psql_bin" -X -q -v ON_ERROR_STOP=1 -d uptodate -f "$work/upsert.sql"; done \
  >"$work/psql_upsert"

m_up=$(median <"$work/uptodate")
m_psql=$(median <"$work/psql")
m_upsert=$(median <"$work/psql_upsert")
m_empty=$(median <"$work/empty_open")
m_replay=$(median <"$work/replay")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

echo "mirasol benchmark ($runs runs each, medians; server $(postgres --version 2>/dev/null || "$(pg_config --bindir)/postgres" --version))"
echo "statements on an up-to-date database: $statements (target <= 5)"
sed 's/^/    /' "$work/statements"
echo "up-to-date run: mirasol ${m_up} us, psql -c 'select 1' ${m_psql} us, ratio $(ratio "$m_up" "$m_psql") (target <= 1.2)"
echo "up-to-date upsert: mirasol ${m_up} us, psql -X -f the same upsert ${m_upsert} us, ratio $(ratio "$m_up" "$m_upsert") (target <= 1.15)"
echo "empty database: mirasol ${m_empty} us, psql -f schema dump ${m_replay} us, ratio $(ratio "$m_empty" "$m_replay") (target <= 1.5)"
