#!/usr/bin/env bash
# Sets up, builds and runs every test, then each fuzz target for a few
# seconds. With --asan, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets always run under both).
set -euo pipefail
cd "$(dirname "$0")"
preset=release
if [ "${1:-}" = "--asan" ]; then
  preset=asan
fi
tools/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
# The fuzz targets (clang with libFuzzer) build while the release suite
# runs: most of that time the real-clock tests run one at a time and leave a
# processor free. The build runs at the lowest priority, so a test on the
# wall clock never waits for it, and in a session of its own, so that a
# failed suite takes it down with it.
if [ "$preset" = release ]; then
  mkdir -p build
  fuzz_log=build/fuzz-build.log
  setsid nice -n 19 bash -c 'cmake --preset fuzz && cmake --build --preset fuzz -j"$1"' \
    bash "$(nproc)" >"$fuzz_log" 2>&1 &
  fuzz_build=$!
  trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT
fi
if [ "$preset" = asan ]; then
  # TKW.EXE in DOSBox, the boot disk in QEMU and Bochs, the package, the
  # fleets, the records, a build with a firmware package and the pages'
  # examples are the release run's to check: they take minutes of wall time
  # or a build of their own, and run little sanitized code that the other
  # tests do not (tkw-modem, the Python of tkw-fleet and tkw-records, the
  # payload converter; the pages' examples hold the pages to the programs).
  # So are whole downloads through ser2net, the station's downloads and its
  # page in a browser: the network port's code runs sanitized in its own
  # tests and in the refusals through ser2net.
  # One test more than processors: these tests wait on their processes and
  # pipes part of the time, and with one more the processors stay busy.
  ctest --preset "$preset" -j"$(($(nproc) + 1))" -E '^(DosProgram|ModemOverTcp|BootDisk|DebianPackage|FirmwareBuildSetting|tkw_fleet\.(Fleet|Watch)|tkw_records\.|docs\.examples|tkw_rfc2217\.(Downloads|Fleet)|tkw_station\.Downloads|tkw_page\.)'
else
  ctest --preset "$preset" -j"$(nproc)"
fi
# The fuzz targets, a few seconds each from their seed corpus; a crash, a
# hang or a sanitizer report fails the run. A longer run: fuzz/run.sh SECONDS.
if [ "$preset" = release ]; then
  if ! wait "$fuzz_build"; then
    echo "run-tests: the fuzz targets did not build ($fuzz_log):" >&2
    tail -n 40 "$fuzz_log" >&2
    exit 1
  fi
  trap - EXIT
  fuzz/run.sh 5
fi
