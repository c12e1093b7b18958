# Sourced by the scripts: runs one quiet step of a script and, when it fails,
# says which step failed and shows the tool's own last lines.
#
#   step NAME LOG COMMAND...   runs COMMAND with its output in LOG; a normal
#                              run prints nothing, a failure prints
#                              "<script>: NAME failed (exit N)", then the last
#                              40 lines of LOG, and returns N.

step() {
  local name=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    echo "$(basename "$0"): $name failed (exit $status); the last 40 lines of $log:" >&2
    tail -n 40 "$log" >&2
    return "$status"
  fi
}
