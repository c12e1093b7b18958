#!/usr/bin/env bash
# Installs the two tools from a build tree into scratch roots and runs their
# no-credential paths from there:
#   1. cmake --install into a temporary DESTDIR (prefix /usr);
#   2. cpack -G DEB into a temporary directory (or the .deb that PACKAGE_DEB
#      names, as scripts/package made it), then dpkg -x of the .deb.
# The .deb's control fields are checked, and its Depends line must name the
# package that owns every shared library the installed binaries link. Both
# roots hold exactly the files the package ships; the changelog agrees with
# the project's version; every manual page renders without a warning and
# `man` finds it; both systemd units verify, and the service's ExecStart,
# run by hand with the unit's environment against the local speech service,
# writes the report that its ExecStopPost then publishes. A hardened build
# (VELMORAX_HARDEN, the release preset) must also pass lintian --pedantic
# with no error, warning, hardening or unneeded-section tag.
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

src=$(cd "$(dirname "$0")/../.." && pwd)
hardened=false
grep -qx 'VELMORAX_HARDEN:BOOL=ON' "$build/CMakeCache.txt" && hardened=true
# The processes the test starts are bounded in time and, outside sanitizer
# builds (whose shadow memory needs terabytes of address space), in address
# space; the sanitizers' options are passed on.
bound=(prlimit --as=$((1 << 30)))
grep -Eq '^VELMORAX_SANITIZE:STRING=.+' "$build/CMakeCache.txt" && bound=()
sanitizer_env=()
for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!v:-}" ] || sanitizer_env+=("$v=${!v}")
done

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file readelf ldd man systemd-analyze timeout prlimit; do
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

# Contents: exactly these files (directories aside), in the package and in
# the cmake --install root alike.
shipped="./etc/default/velmorax-voice-tools
./usr/bin/mirasol
./usr/bin/quellet
./usr/lib/systemd/system/quellet-probe.service
./usr/lib/systemd/system/quellet-probe.timer
./usr/share/doc/velmorax-voice-tools/changelog.gz
./usr/share/doc/velmorax-voice-tools/copyright
./usr/share/man/man1/mirasol.1.gz
./usr/share/man/man1/quellet.1.gz
./usr/share/man/man7/velmorax-voice-tools.7.gz"
contents=$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $NF}' | sort)
[ "$contents" = "$shipped" ] || fail "the package holds $(diff <(echo "$shipped") <(echo "$contents") | grep '^[<>]' | tr '\n' ' ')(< missing, > unexpected)"
installed=$(cd "$scratch/installed" && find . ! -type d | sort)
[ "$installed" = "$shipped" ] || fail "cmake --install put $(diff <(echo "$shipped") <(echo "$installed") | grep '^[<>]' | tr '\n' ' ')(< missing, > unexpected)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | cmp -s - <(echo /etc/default/velmorax-voice-tools) ||
  fail "conffiles does not list exactly /etc/default/velmorax-voice-tools"

# The changelog: its version is the project's, and the package holds it.
changelog_version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog is at $changelog_version, CMake declares $version: add a changelog entry for $version"
zcat "$scratch/deb-root/usr/share/doc/velmorax-voice-tools/changelog.gz" | cmp -s - "$src/debian/changelog" ||
  fail "changelog.gz is not debian/changelog"
cmp -s "$scratch/deb-root/usr/share/doc/velmorax-voice-tools/copyright" "$src/debian/copyright" ||
  fail "the copyright file is not debian/copyright"

# The binaries: no .comment section; a hardened build is PIE with full
# RELRO and immediate binding, and fortified.
for tool in mirasol quellet; do
  bin="$scratch/deb-root/usr/bin/$tool"
  [ -f "$bin" ] || continue
  ! readelf -S -W "$bin" | grep -q ' \.comment ' || fail "$tool keeps its .comment section"
  if $hardened; then
    # (readelf's output is kept first: grep -q would cut its pipe short.)
    header=$(readelf -h "$bin") segments=$(readelf -l -W "$bin") dynamic=$(readelf -d -W "$bin")
    symbols=$(readelf --dyn-syms -W "$bin")
    grep -q 'Type:.*DYN' <<<"$header" || fail "$tool is not position-independent"
    grep -q GNU_RELRO <<<"$segments" || fail "$tool has no RELRO segment"
    grep -Eq 'FLAGS.*(BIND_NOW| NOW)' <<<"$dynamic" || fail "$tool is not linked with -z now"
    grep -q '__[a-z_]*_chk' <<<"$symbols" || fail "$tool calls no fortified function"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$tool has no stack protector"
  fi
done

# The manual pages: each renders without a warning, the sections are there,
# and man finds it by name in the scratch root.
man_root="$scratch/deb-root/usr/share/man"
for page in man1/mirasol.1 man1/quellet.1 man7/velmorax-voice-tools.7; do
  file="$man_root/$page.gz"
  [ -f "$file" ] || continue
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings -l $page: $warnings"
  sections=(NAME DESCRIPTION "SEE ALSO")
  [[ $page == man1/* ]] && sections+=(SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES)
  for section in "${sections[@]}"; do
    zcat "$file" | grep -qx "\.SH $section" || fail "$page has no $section section"
  done
  name=$(basename "$page"); name=${name%.*}
  MANPATH=$man_root man -w "$name" 2>/dev/null | grep -q "$file" || fail "man -M does not find $name"
done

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
    # "name => path (address)", or for the dynamic loader "path (address)".
    lib=$(awk -v n="$soname" '$1 == n && $2 == "=>" {print $3} $1 ~ "/" n "$" {print $1}' <<<"$resolved")
    [[ $lib == /* ]] || { fail "$tool: $soname is not found by the loader"; continue; }
    pkg=$(owner "$lib") || { fail "$tool: no package owns $lib"; continue; }
    [[ $names == *" $pkg "* ]] || fail "$tool loads $lib of $pkg, which Depends does not name: $depends"
  done
done
for pkg in libc6 libstdc++6 libpq5 libssl3; do
  [[ $names == *" $pkg "* ]] || fail "Depends lacks $pkg: $depends"
done

# lintian, on the package of a hardened build: no error, no warning, no
# hardening or unneeded-section tag (the rest is shown).
if $hardened; then
  command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/install-deps)" >&2; exit 1; }
  lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>"$scratch/lintian.err" || true
  grep -v 'running with root privileges' "$scratch/lintian.err" >&2 || true
  bad=$(grep -E '^[EW]: |hardening-|binary-has-unneeded-section' "$scratch/lintian" || true)
  [ -z "$bad" ] || fail "lintian: $bad"
  other=$(grep -vE '^[EW]: |hardening-|binary-has-unneeded-section' "$scratch/lintian" || true)
  [ -z "$other" ] || echo "lintian notes: $other"
fi

# --- the probe's units --------------------------------------------------------
units="$scratch/deb-root/usr/lib/systemd/system"
unit="$units/quellet-probe.service"
if [ -f "$unit" ] && [ -f "$units/quellet-probe.timer" ]; then
  # systemd-analyze verify reads the units as systemd would, offline, in a
  # root of the package's files and this machine's targets: unknown keys,
  # an ExecStart that is not there, man: links that man does not find.
  cp -a "$scratch/deb-root" "$scratch/verify-root"
  cp -n /lib/systemd/system/*.target "$scratch/verify-root/usr/lib/systemd/system/" 2>/dev/null || true
  vunits="$scratch/verify-root/usr/lib/systemd/system"
  verify=$(cd "$scratch" && MANPATH=$scratch/verify-root/usr/share/man \
    systemd-analyze verify --root="$scratch/verify-root" "$vunits/quellet-probe.service" \
    "$vunits/quellet-probe.timer" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  # What the unit promises: a oneshot run under a dynamic user in its state
  # directory, bounded, sandboxed, with the key as a credential only.
  for want in Type=oneshot DynamicUser=yes StateDirectory=quellet-probe WorkingDirectory=%S/quellet-probe \
    TimeoutStartSec=5min ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes \
    EnvironmentFile=-/etc/default/velmorax-voice-tools \
    LoadCredential=volc-api-key:/etc/velmorax-voice-tools/volc-api-key ExecStart=/usr/bin/quellet; do
    grep -qx -- "$want" "$unit" || fail "quellet-probe.service lacks $want"
  done
  ! grep -E '^Environment=.*(VOLC_API_KEY|SECRET)' "$unit" >/dev/null || fail "the service sets a key in Environment="
  grep -q '^\[Install\]' "$unit" && fail "quellet-probe.service has an [Install] section: the timer starts it"
  grep -qx 'WantedBy=timers.target' "$units/quellet-probe.timer" || fail "the timer is not WantedBy=timers.target"

  # The service's ExecStart, by hand, with the unit's environment: %S is a
  # scratch state root, the credential a scratch directory, the settings the
  # shipped file plus the local speech service's.
  service_bin="$build/tests/speech/speech_service"
  if [ ! -x "$service_bin" ]; then
    fail "$service_bin is missing: the local speech service is built with the tree"
  else
    state="$scratch/state"
    statedir="$state/quellet-probe"
    mkdir -p "$statedir" "$scratch/creds" "$scratch/node-exporter"
    printf 'sk-probe-key\n' >"$scratch/creds/volc-api-key"
    # The service: bounded in time and address space, stopped at the end;
    # its "ready" line says it listens.
    coproc SPEECH { exec timeout 120 "${bound[@]}" "$service_bin" "$scratch/speech"; }
    speech_pid=$SPEECH_PID
    trap 'kill "$speech_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
    ready=
    read -r -t 30 -u "${SPEECH[0]}" ready || true
    if [ "$ready" != ready ]; then
      fail "the local speech service did not start"
    else
      settings="$scratch/default"
      cp "$scratch/deb-root/etc/default/velmorax-voice-tools" "$settings"
      cat >>"$settings" <<EOF_SETTINGS
VOLC_SPEECH_HOST=$(cat "$scratch/speech/host")
SSL_CERT_FILE=$scratch/speech/ca.pem
VOLC_TTS_RESOURCE_ID=probe-tts-resource
VOLC_TTS_VOICE=probe-voice
VOLC_ASR_RESOURCE_ID=probe-asr-resource
EOF_SETTINGS
      expand() { sed -e "s|%S|$state|g" -e "s|/usr/bin/|$scratch/deb-root/usr/bin/|g" <<<"$1"; }
      env_line=$(sed -n 's/^Environment=//p' "$unit")
      exec_start=$(expand "$(sed -n 's/^ExecStart=//p' "$unit")")
      workdir=$(expand "$(sed -n 's/^WorkingDirectory=//p' "$unit")")
      status=0
      # EnvironmentFile= lines are VAR=value; systemd reads them without a shell.
      mapfile -t file_vars < <(grep -E '^[A-Z_][A-Z0-9_]*=' "$settings")
      (cd "$workdir" && env -i PATH=/usr/bin:/bin "${sanitizer_env[@]}" "$(expand "$env_line")" "${file_vars[@]}" \
        CREDENTIALS_DIRECTORY="$scratch/creds" STATE_DIRECTORY="$statedir" \
        timeout 60 "${bound[@]}" $exec_start >"$scratch/probe.out" 2>"$scratch/probe.err") || status=$?
      [ "$status" -eq 0 ] || fail "the probe's ExecStart exited $status: $(cat "$scratch/probe.err")"
      grep -qx 'quellet_success 1' "$statedir/quellet.prom" 2>/dev/null ||
        fail "the probe wrote no successful report in its state directory"
      [ -f "$statedir/out_tts.wav" ] || fail "the probe wrote no out_tts.wav in its working directory"
      ! grep -q sk-probe-key "$scratch/probe.out" "$scratch/probe.err" "$statedir/quellet.prom" ||
        fail "the key appears in the probe's output or report"
      # ExecStopPost publishes the report for the collector.
      # (systemd turns $$ into $ before the shell sees the line.)
      publish=$(sed -n 's/^ExecStopPost=-+//p' "$unit" | sed -e "s|%S|$state|g" -e 's/\$\$/$/g' \
        -e "s|/var/lib/prometheus/node-exporter|$scratch/node-exporter|g")
      eval "$publish" || fail "the ExecStopPost copy failed"
      cmp -s "$statedir/quellet.prom" "$scratch/node-exporter/quellet.prom" ||
        fail "ExecStopPost did not publish the report"
      [ "$(stat -c %a "$scratch/node-exporter/quellet.prom" 2>/dev/null)" = 644 ] ||
        fail "the published report is not mode 644"
      [ -z "$(ls -A "$scratch/node-exporter" | grep -vx quellet.prom)" ] || fail "ExecStopPost left a temporary file"
    fi
    kill "$speech_pid" 2>/dev/null || true
    wait "$speech_pid" 2>/dev/null || true
  fi
else
  fail "the package lacks the probe's units"
fi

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
