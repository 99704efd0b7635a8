#!/usr/bin/env bash
# Sets up, builds and runs tkw on the emulated PC against the simulated modem.
# Arguments are tkw's switches; the machine configuration comes from the
# TKW_* variables. tkw reads orv.cfg from the directory it runs in: yours when
# it has one, otherwise the example in examples/.
set -euo pipefail
caller=$(pwd)
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tkw -j"$(nproc)" >/dev/null
if [ -f "$caller/orv.cfg" ]; then
  cd "$caller"
else
  cd "$top/examples"
fi
exec "$top/build/release/tkw" "$@"
