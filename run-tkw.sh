#!/usr/bin/env bash
# Sets up, builds and runs tkw on the emulated PC. Arguments are tkw's
# switches; the machine configuration comes from the TKW_* variables.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tkw -j"$(nproc)" >/dev/null
exec build/release/tkw "$@"
