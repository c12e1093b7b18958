#!/usr/bin/env bash
# Runs quellet once against the local speech service (synthesis and
# recognition over TLS on 127.0.0.1, trusted through SSL_CERT_FILE) with
# sample credentials, and shows its output. When the operator has set both
# VOLC_API_KEY and VOLC_SPEECH_HOST, runs it a second time against that host
# with the operator's own environment.
#
# Usage: scripts/demo_quellet.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
quellet=$build/cmd/quellet/quellet
service=$build/tests/speech/speech_service
for bin in "$quellet" "$service"; do
  if [[ ! -x $bin ]]; then
    echo "demo_quellet: $bin is missing; build the tree first" >&2
    exit 2
  fi
done
quellet=$(realpath "$quellet")

# The operator's own settings, read before anything else is exported.
real_key=${VOLC_API_KEY:-}
real_host=${VOLC_SPEECH_HOST:-}

tmp=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$service" "$tmp/service" >"$tmp/service.out" 2>"$tmp/service.err" &
service_pid=$!
for _ in $(seq 1 100); do
  [[ -s $tmp/service/host ]] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "demo_quellet: the local speech service did not start:" >&2
    cat "$tmp/service.err" >&2
    exit 1
  fi
  sleep 0.1
done
host=$(cat "$tmp/service/host")

echo "== quellet against the local speech service ($host)"
mkdir -p "$tmp/local"
status=0
(cd "$tmp/local" && env -i PATH="$PATH" \
  VOLC_SPEECH_HOST="$host" SSL_CERT_FILE="$tmp/service/ca.pem" \
  VOLC_API_KEY=sample-api-key VOLC_ASR_RESOURCE_ID=sample-asr-resource \
  VOLC_TTS_RESOURCE_ID=sample-tts-resource VOLC_TTS_VOICE=sample-voice \
  "$quellet") || status=$?
echo "== exit status $status"
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=
[[ $status -eq 0 ]] || exit "$status"

if [[ -n $real_key && -n $real_host ]]; then
  echo
  echo "== quellet against $real_host"
  mkdir -p "$tmp/real"
  status=0
  (cd "$tmp/real" && "$quellet") || status=$?
  echo "== exit status $status"
  exit "$status"
fi
