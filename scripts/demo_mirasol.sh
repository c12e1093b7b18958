#!/usr/bin/env bash
# Runs mirasol once with sample credentials and shows the row it stored.
#
# Usage: scripts/demo_mirasol.sh [build-dir]   (default: build/release)
# With POSTGRES_DSN set, that database is used. Without it, a throwaway local
# PostgreSQL server is started (pg_virtualenv), used, and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--inside" ]]; then
  bin=$2
  export POSTGRES_DSN=${POSTGRES_DSN:-dbname=${PGDATABASE:-postgres}}
else
  build=${1:-build/release}
  bin=$(realpath "$build/cmd/mirasol/mirasol" 2>/dev/null || true)
  if [[ -z "$bin" || ! -x "$bin" ]]; then
    echo "mirasol is not built in $build (cmake --preset release && cmake --build --preset release)" >&2
    exit 2
  fi
  if [[ -z "${POSTGRES_DSN:-}" ]]; then
    echo "== POSTGRES_DSN is unset: starting a throwaway PostgreSQL server"
    exec pg_virtualenv -t -- "$0" --inside "$bin"
  fi
fi

# Sample credentials (not real ones); the key is stored sealed.
export VOLC_API_KEY=${VOLC_API_KEY:-demo-api-key-0000}
export VOLC_ASR_RESOURCE_ID=${VOLC_ASR_RESOURCE_ID:-demo-asr-resource}
export VOLC_TTS_RESOURCE_ID=${VOLC_TTS_RESOURCE_ID:-demo-tts-resource}
export VOLC_TTS_VOICE=${VOLC_TTS_VOICE:-zh_female_demo}
export VELMORAX_SECRET_KEY=${VELMORAX_SECRET_KEY:-demo-passphrase-change-me}

echo "== mirasol"
"$bin"
echo "== the stored setting"
psql -X "$POSTGRES_DSN" -c \
  "SELECT id, key, value, created_at, updated_at FROM velmorax_setting WHERE key = 'voice_config'" -x
