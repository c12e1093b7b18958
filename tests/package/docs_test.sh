#!/usr/bin/env bash
# The README and the manual pages must not drift: every environment variable
# and every exit status that the README's tables name for a tool is named in
# that tool's manual page (docs/man/<tool>.1.scd), and every one the manual
# names is in the README. A failure says which name is missing where.
#
# What counts as named:
#   README, section "## Environment": the backticked names in the first cell
#     of a table row, under the paragraph that starts with `mirasol` or
#     `quellet`;
#   README, section "## Exit statuses…": table rows "| N | tool |" (tool:
#     mirasol, quellet or both);
#   manual: the bold names (*NAME*) that open a line of its ENVIRONMENT
#     section, and the bold numbers that open a line of EXIT STATUS.
#
# usage: docs_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?source directory}
readme=$src/README.md

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# README: "tool name" pairs of the environment tables.
readme_vars=$(awk '
  /^## / { in_env = ($0 ~ /^## Environment/) ; tool = "" }
  in_env && /^`mirasol`/ { tool = "mirasol" }
  in_env && /^`quellet/ { tool = "quellet" }
  in_env && tool != "" && /^\| *`/ {
    split($0, cells, "|"); cell = cells[2]
    while (match(cell, /`[A-Z][A-Z0-9_]*`/)) {
      print tool, substr(cell, RSTART + 1, RLENGTH - 2)
      cell = substr(cell, RSTART + RLENGTH)
    }
  }' "$readme" | sort -u)
# README: "tool status" pairs of the exit-status table.
readme_statuses=$(awk '
  /^## / { in_exit = ($0 ~ /^## Exit status/) }
  in_exit && /^\| *`?[0-9]+`? *\| *(mirasol|quellet|both) *\|/ {
    split($0, cells, "|"); n = cells[2]; t = cells[3]
    gsub(/[ `]/, "", n); gsub(/ /, "", t)
    if (t == "both") { print "mirasol", n; print "quellet", n } else print t, n
  }' "$readme" | sort -u)

# The manuals: the same pairs.
man_pairs() {  # tool section-name pattern
  local tool=$1 section=$2 pattern=$3
  awk -v want="# $section" -v tool="$tool" -v pat="$pattern" '
    /^# / { in_sec = ($0 == want) }
    in_sec && $0 ~ pat {
      line = $0
      while (match(line, pat)) {
        name = substr(line, RSTART, RLENGTH); gsub(/[*,]/, "", name); gsub(/ /, "", name)
        print tool, name
        line = substr(line, RSTART + RLENGTH)
        pat2 = "^, " substr(pat, 2)
        if (!match(line, pat2)) break
        line = substr(line, 3)
      }
    }' "$src/docs/man/$tool.1.scd"
}
man_vars=$( { man_pairs mirasol ENVIRONMENT '^\*[A-Z][A-Z0-9_]*\*'; man_pairs quellet ENVIRONMENT '^\*[A-Z][A-Z0-9_]*\*'; } | sort -u)
man_statuses=$( { man_pairs mirasol "EXIT STATUS" '^\*[0-9]+\*'; man_pairs quellet "EXIT STATUS" '^\*[0-9]+\*'; } | sort -u)

[ -n "$readme_vars" ] || fail "README: no environment table rows found under ## Environment"
[ -n "$readme_statuses" ] || fail "README: no exit status table rows (| N | tool | …) found under ## Exit statuses"
[ -n "$man_vars" ] || fail "manuals: no variables found in their ENVIRONMENT sections"

compare() {  # what readme-list man-list
  local what=$1 readme_list=$2 man_list=$3 tool name
  while read -r tool name; do
    [ -n "$tool" ] || continue
    fail "$what $name of $tool is in README.md but not in docs/man/$tool.1.scd"
  done < <(comm -23 <(echo "$readme_list") <(echo "$man_list"))
  while read -r tool name; do
    [ -n "$tool" ] || continue
    fail "$what $name of $tool is in docs/man/$tool.1.scd but not in README.md"
  done < <(comm -13 <(echo "$readme_list") <(echo "$man_list"))
}
compare "variable" "$readme_vars" "$man_vars"
compare "exit status" "$readme_statuses" "$man_statuses"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: $(wc -l <<<"$readme_vars") variables and $(wc -l <<<"$readme_statuses") exit statuses agree"
