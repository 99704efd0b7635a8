#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks its metadata and its
# contents, unpacks it into a temporary root and runs the programs there.
#   check_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check_package: $*" >&2
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "check_package: cpack failed" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check_package: no single .deb in ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tkw ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
# Worked out from the programs' libraries (libc and the C++ runtime with
# the versions their symbols need).
depends_on() {
  local entry
  IFS=',' read -ra entries <<<"$depends"
  for entry in "${entries[@]}"; do
    entry=${entry# }
    if [ "${entry%% *}" = "$1" ] && [[ -z $2 || $entry == "$1 (>= "* ]]; then return 0; fi
  done
  return 1
}
depends_on libc6 versioned || fail "Depends lacks a versioned libc6: '$depends'"
depends_on libstdc++6 versioned || fail "Depends lacks a versioned libstdc++6: '$depends'"
depends_on libserialport0 "" || fail "Depends lacks libserialport0: '$depends'"
# The Python programs, which shlibdeps cannot see.
depends_on python3 "" || fail "Depends lacks python3 (tkw-fleet, tkw-trace): '$depends'"
! depends_on python3-matplotlib "" || fail "Depends holds python3-matplotlib, which tkw-trace only recommends: '$depends'"
! depends_on python3-psycopg "" || fail "Depends holds python3-psycopg, which only a PostgreSQL database needs: '$depends'"
[ "$(field Recommends)" = "python3-matplotlib, python3-psycopg" ] ||
  fail "Recommends is '$(field Recommends)', not python3-matplotlib (tkw-trace's pictures), python3-psycopg (PostgreSQL records)"
description=$(field Description)
grep -q "reflash a modem" <<<"$description" || fail "Description: '$description'"
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long part"
for program in tkw tkw-modem tkw-campaign tkw-trace tkw-fleet tkw-firmware tkw-records; do
  grep -q "\b$program\b" <<<"$description" || fail "Description does not name $program"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/bin/tkw ./usr/bin/tkw-modem ./usr/bin/tkw-campaign ./usr/bin/tkw-fleet
  ./usr/bin/tkw-trace ./usr/bin/tkw-firmware ./usr/share/man/man1/tkw-firmware.1.gz
  ./usr/share/bash-completion/completions/tkw-firmware ./usr/share/tkw/python/tkw_catalogue.py
  ./usr/share/tkw/python/tkw_trace/__init__.py ./usr/share/tkw/python/tkw_fleet/__init__.py ./usr/share/tkw/python/tkw_fleet/supervisor.py ./usr/share/tkw/python/tkw_events.py ./usr/share/tkw/python/tkw_records/record.py
  ./usr/share/man/man1/tkw.1.gz ./usr/share/man/man1/tkw-modem.1.gz
  ./usr/share/man/man1/tkw-campaign.1.gz ./usr/share/man/man1/tkw-trace.1.gz
  ./usr/share/man/man1/tkw-fleet.1.gz ./usr/share/doc/tkw/copyright ./usr/share/doc/tkw/changelog.gz
  ./usr/share/tkw/orv.cfg ./usr/share/bash-completion/completions/tkw
  ./usr/share/bash-completion/completions/tkw-modem ./usr/share/bash-completion/completions/tkw-campaign
  ./usr/share/bash-completion/completions/tkw-trace ./usr/share/bash-completion/completions/tkw-fleet
  ./usr/bin/tkw-records ./usr/share/tkw/python/tkw_records/store.py
  ./usr/share/man/man1/tkw-records.1.gz ./usr/share/bash-completion/completions/tkw-records)
# TKW.EXE only where the DOS toolchain built it.
if [ -f "$build/dos/TKW.EXE" ]; then expected+=(./usr/share/tkw/TKW.EXE); fi
for path in "${expected[@]}"; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
outside=$(grep -v '^\./usr/\|^\./$\|^\./usr$' <<<"$contents" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

root="$work/root"
dpkg-deb -x "$deb" "$root"
# No machine configuration from the caller's environment.
unset TKW_CLOCK TKW_COM1 TKW_COM2 TKW_COM3 TKW_COM4 TKW_MODEM_FAULT TKW_TRACE TKW_LINE_NOISE TKW_FIRMWARE
shown=$("$root/usr/bin/tkw" --version) || fail "tkw --version ended with $?"
grep -qx "tkw $version" <<<"$shown" || fail "tkw --version said: $shown"
grep -q "^firmware: ." <<<"$shown" || fail "tkw --version names no firmware: $shown"
for program in tkw-modem tkw-campaign tkw-firmware; do
  shown=$("$root/usr/bin/$program" --version) || fail "$program --version ended with $?"
  grep -qx "$program $version" <<<"$shown" || fail "$program --version said: $shown"
done
mkdir "$work/run"
status=0
(cd "$work/run" && TKW_TRACE="$work/run.trace" "$root/usr/bin/tkw" --fast /q </dev/null >"$work/run.out" 2>&1) ||
  status=$?
[ "$status" -eq 0 ] || fail "tkw --fast /q ended with $status: $(cat "$work/run.out")"
grep -q "Modem reports successful download!" "$work/run.out" || fail "tkw --fast /q said: $(cat "$work/run.out")"
# tkw-trace finds its modules where the package put them, not in a tree.
summary=$(cd "$work" && env -u PYTHONPATH "$root/usr/bin/tkw-trace" run.trace 2>&1) ||
  fail "tkw-trace ended with $?: $summary"
grep -q "^final status: 20, \"Modem reports successful download!\" (exit code 0)$" <<<"$summary" ||
  fail "tkw-trace said: $summary"
"$root/usr/bin/tkw-modem" --list >/dev/null || fail "tkw-modem --list ended with $?"
# The Python programs find the protocol's catalogue where they are installed.
for program in tkw-fleet tkw-trace tkw-records; do
  "$root/usr/bin/$program" --help >/dev/null || fail "$program --help ended with $?"
done
# The fleet's records and tkw-records's answers, from the package alone: a
# device that is not there is still a record.
records="$work/run/records.sqlite"
status=0
(cd "$work/run" && env -u PYTHONPATH HOME="$work/home" XDG_DATA_HOME="$work/data" \
  "$root/usr/bin/tkw-fleet" --out="$work/fleet" --records="$records" --station=package \
  /no/such/device >"$work/fleet.out" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "tkw-fleet on no device ended with $status: $(cat "$work/fleet.out")"
listed=$(env -u PYTHONPATH "$root/usr/bin/tkw-records" --records="$records" list 2>&1) ||
  fail "tkw-records list ended with $?: $listed"
grep -q "package .*/no/such/device .*failed" <<<"$listed" || fail "tkw-records list said: $listed"

programs="tkw tkw-modem tkw-campaign tkw-trace tkw-fleet tkw-firmware tkw-records"
for page in $programs; do
  file="$root/usr/share/man/man1/$page.1.gz"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >"$work/$page.txt") ||
    fail "man -l $page.1.gz failed: $warnings"
  [ -z "$warnings" ] || fail "man -l $page.1.gz warns: $warnings"
  grep -q "^EXIT STATUS" "$work/$page.txt" || fail "$page.1 has no EXIT STATUS"
  for other in $programs; do
    [ "$other" = "$page" ] || sed -n '/^SEE ALSO/,$p' "$work/$page.txt" | grep -q "\b$other(1)" ||
      fail "$page.1's SEE ALSO does not name $other"
  done
done
# The release build's hardening: read-only relocations bound at start, the
# fortified C library calls; the freestanding check of the core has none.
for program in tkw tkw-modem tkw-campaign tkw-firmware; do
  dynamic=$(readelf -dW "$root/usr/bin/$program")
  grep -q 'BIND_NOW\|FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$program is not linked with -z now"
  # Read whole first: grep -q would end the pipe early under pipefail.
  segments=$(readelf -lW "$root/usr/bin/$program")
  grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
  symbols=$(readelf -W --dyn-syms "$root/usr/bin/$program")
  grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$program calls no fortified function (-D_FORTIFY_SOURCE)"
done
if [ -f "$build/compile_commands.json" ]; then
  hardened=$(python3 -c 'import json, sys
for c in json.load(open(sys.argv[1])):
    if "tkw_core_freestanding" in c.get("output", c["command"]) and "FORTIFY_SOURCE=2" in c["command"] + " ".join(c.get("arguments", [])):
        print(c["file"])' "$build/compile_commands.json")
  [ -z "$hardened" ] || fail "the freestanding core is built with the host's hardening: $hardened"
fi
# The changelog's latest entry is this version.
entry=$(zcat "$root/usr/share/doc/tkw/changelog.gz" | head -1)
[[ $entry == "tkw ($version) "* ]] || fail "the changelog's latest entry is '$entry', not $version"

# lintian: no error (warnings are a packager's judgement).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  errors=$(grep '^E: ' "$work/lintian.txt" || true)
  [ -z "$errors" ] || fail "lintian reports errors: $errors"
else
  fail "lintian is not installed (tools/setup.sh installs it)"
fi

# The completion: options while they lead, switches after them.
complete_line() {
  bash -c 'source "$1"; compopt() { :; }; COMP_LINE=$2; COMP_POINT=${#2}; _tkw; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/tkw" "$1"
}
[ "$(complete_line "tkw --fa")" = "--fast" ] || fail "completion of --fa: $(complete_line "tkw --fa")"
[ "$(complete_line "tkw --fast /b=11")" = "115200" ] || fail "completion of /b=11: $(complete_line "tkw --fast /b=11")"
[ -z "$(complete_line "tkw /q --fa")" ] || fail "completion offers an option after a switch"
# Fault names from the installed tkw-modem, file names after --events=.
touch "$work/run.events"
shown=$(PATH="$root/usr/bin:$PATH" complete_line "tkw --modem-fault=stray")
[ "$shown" = stray-byte ] || fail "completion of --modem-fault=stray: $shown"
shown=$(cd "$work" && complete_line "tkw --events=run.ev")
[ "$shown" = run.events ] || fail "completion of --events=run.ev: $shown"
# The other programs: the options of their own --help.
complete_words() {
  PATH="$root/usr/bin:$PATH" bash -c 'source "$1"; compopt() { :; }; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tkw_program; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/$1" "$@"
}
[ "$(complete_words tkw-modem --fault = no-v)" = no-verdict ] || fail "tkw-modem --fault=no-v: $(complete_words tkw-modem --fault = no-v)"
[ "$(complete_words tkw-trace x --pn)" = --png ] || fail "tkw-trace --pn: $(complete_words tkw-trace x --pn)"
[ "$(complete_words tkw-fleet --wat)" = --watch ] || fail "tkw-fleet --wat: $(complete_words tkw-fleet --wat)"
complete_records() {
  PATH="$root/usr/bin:$PATH" bash -c 'source "$1"; compopt() { :; }; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tkw_records; echo "${COMPREPLY[*]}"' \
    _ "$root/usr/share/bash-completion/completions/tkw-records" "$@"
}
[ "$(complete_records tkw-records su)" = summary ] || fail "tkw-records su: $(complete_records tkw-records su)"
[ "$(complete_records tkw-records list --sta)" = "--station --status" ] ||
  fail "tkw-records list --sta: $(complete_records tkw-records list --sta)"
[ "$(complete_words tkw-campaign --repl)" = --replay= ] || fail "tkw-campaign --repl: $(complete_words tkw-campaign --repl)"
# tkw-firmware: its commands first.
shown=$(bash -c 'source "$1"; compopt() { :; }; COMP_WORDS=(tkw-firmware ch); COMP_CWORD=1; _tkw_firmware; echo "${COMPREPLY[*]}"' \
  _ "$root/usr/share/bash-completion/completions/tkw-firmware")
[ "$shown" = check ] || fail "tkw-firmware ch: $shown"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check_package: $(basename "$deb"): Depends: $depends"
echo "$contents" | grep -v '/$'
