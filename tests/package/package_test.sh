#!/usr/bin/env bash
# Installs the two tools from a build tree into scratch roots and runs their
# no-credential paths from there:
#   1. cmake --install into a temporary DESTDIR (prefix /usr);
#   2. cpack -G DEB into a temporary directory (or the .deb that PACKAGE_DEB
#      names, as scripts/package made it), then dpkg -x of the .deb.
# The .deb's control fields are checked, and its Depends line must name the
# package that owns every shared library the installed binaries link.
#
# usage: package_test.sh BUILD_DIR VERSION [CMAKE] [CPACK]
set -euo pipefail

build=${1:?build directory}
version=${2:?project version}
cmake=${3:-cmake}
cpack=${4:-cpack}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in dpkg dpkg-deb dpkg-shlibdeps file readelf ldd; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmorax-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- 1. cmake --install into a DESTDIR --------------------------------------
DESTDIR="$scratch/installed" "$cmake" --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

# --- 2. cpack -G DEB (or the given PACKAGE_DEB), then unpack -----------------
if [ -n "${PACKAGE_DEB:-}" ]; then
  debs=("$PACKAGE_DEB")
  [ -f "$PACKAGE_DEB" ] || { echo "FAIL: PACKAGE_DEB=$PACKAGE_DEB is not a file" >&2; exit 1; }
else
  "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
  shopt -s nullglob
  debs=("$scratch"/cpack/*.deb)
  shopt -u nullglob
fi
if [ ${#debs[@]} -ne 1 ]; then
  echo "FAIL: expected one .deb, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "velmorax-voice-tools_${version}_${arch}.deb" ] ||
  fail "package file name $(basename "$deb")"
dpkg -x "$deb" "$scratch/deb-root"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "velmorax-voice-tools" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Maintainer)" = "velmorax gateway team <ops@velmorax.invalid>" ] ||
  fail "Maintainer: $(field Maintainer)"
description=$(field Description)
for tool in mirasol quellet; do
  grep -q "$tool" <<<"$description" || fail "Description does not mention $tool"
done
grep -q '^ Depends: ' <<<"$(dpkg-deb -I "$deb")" || fail "dpkg-deb -I shows no Depends line"

# Contents: both tools in /usr/bin, nothing outside /usr.
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for tool in mirasol quellet; do
  grep -qx "./usr/bin/$tool" <<<"$contents" || fail "package lacks /usr/bin/$tool"
done
outside=$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "package installs outside /usr: $outside"

# Depends: the owner of every library that the binaries load must be named.
# dpkg knows a file under the path it was unpacked to; with merged /usr that
# may be either side of the /lib -> /usr/lib link.
owner() {
  local path=$1 p
  for p in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    [ -n "$p" ] || continue
    if out=$(dpkg -S "$p" 2>/dev/null); then
      echo "${out%%: *}" | cut -d: -f1 | cut -d, -f1
      return 0
    fi
  done
  return 1
}
depends=$(field Depends)
names=" $(sed -E 's/ \([^)]*\)//g; s/[,|]/ /g' <<<"$depends") "
for tool in mirasol quellet; do
  bin="$scratch/deb-root/usr/bin/$tool"
  [ -x "$bin" ] || continue
  # The libraries it names itself (NEEDED), at the paths the loader picks;
  # what those load in turn is their packages' own business.
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "$tool: readelf lists no NEEDED libraries"
  resolved=$(ldd "$bin")
  for soname in $needed; do
    lib=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3}' <<<"$resolved")
    [[ $lib == /* ]] || { fail "$tool: $soname is not found by the loader"; continue; }
    pkg=$(owner "$lib") || { fail "$tool: no package owns $lib"; continue; }
    [[ $names == *" $pkg "* ]] || fail "$tool loads $lib of $pkg, which Depends does not name: $depends"
  done
done
for pkg in libc6 libstdc++6 libpq5 libssl3; do
  [[ $names == *" $pkg "* ]] || fail "Depends lacks $pkg: $depends"
done

# --- the no-credential paths, from both roots --------------------------------
# root|tool|expected standard error; the status is 1 and standard output empty.
cases=(
  "installed|mirasol|❌ 缺 POSTGRES_DSN"
  "installed|quellet|❌ 缺 VOLC_API_KEY（见文件头用法）"
  "deb-root|mirasol|❌ 缺 POSTGRES_DSN"
  "deb-root|quellet|❌ 缺 VOLC_API_KEY（见文件头用法）"
)
mkdir "$scratch/cwd"
for row in "${cases[@]}"; do
  IFS='|' read -r root tool want <<<"$row"
  bin="$scratch/$root/usr/bin/$tool"
  if [ ! -x "$bin" ]; then
    fail "$root: $bin is missing"
    continue
  fi
  status=0
  (cd "$scratch/cwd" && env -i PATH=/usr/bin:/bin "$bin" >"$scratch/out" 2>"$scratch/err") || status=$?
  printf '%s\n' "$want" >"$scratch/want"
  [ "$status" -eq 1 ] || fail "$root/$tool: status $status, want 1"
  cmp -s "$scratch/err" "$scratch/want" || fail "$root/$tool: stderr $(od -c "$scratch/err" | head -5)"
  [ ! -s "$scratch/out" ] || fail "$root/$tool: stdout $(cat "$scratch/out")"
done
[ -z "$(ls -A "$scratch/cwd")" ] || fail "the tools left files behind: $(ls -A "$scratch/cwd")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: $(basename "$deb"), Depends: $depends"
