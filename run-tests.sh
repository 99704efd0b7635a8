#!/usr/bin/env bash
# Sets up, builds and runs every test. With --asan, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
preset=release
if [ "${1:-}" = "--asan" ]; then
  preset=asan
fi
tools/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)"
