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
if [ "$preset" = asan ]; then
  # TKW.EXE in DOSBox, the boot disk in QEMU and Bochs, the package, the
  # fleets, the records and a build with a firmware package are the release
  # run's to check: they take minutes of wall time or a build of their own,
  # and run little sanitized code that the other tests do not (tkw-modem, the
  # Python of tkw-fleet and tkw-records, the payload converter).
  ctest --preset "$preset" -j"$(nproc)" -E '^(DosProgram|ModemOverTcp|BootDisk|DebianPackage|FirmwareBuildSetting|tkw_fleet\.(Fleet|Watch)|tkw_records\.)'
else
  ctest --preset "$preset" -j"$(nproc)"
fi
# The fuzz targets (clang with libFuzzer), a few seconds each from their seed
# corpus; a crash, a hang or a sanitizer report fails the run. A longer run:
# fuzz/run.sh SECONDS.
if [ "$preset" = release ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$(nproc)"
  fuzz/run.sh 5
fi
