#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz preset, each from its committed seed
# corpus, and prints what each run did.
#
#   fuzz/run.sh [SECONDS] [TARGET ...]     (default: 5 seconds, every target)
#
# What a run finds is kept in build/fuzz/corpus/<target> for the next run;
# the committed seeds in fuzz/corpus/<target> are only read. A crash, a hang
# (an input that runs longer than 10 s), a sanitizer report or a broken
# promise of the target fails the run; the input that did it is left in
# build/fuzz/artifacts/<target>/ and the end of the fuzzer's log is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_switches fuzz_config_reader fuzz_download)
fi

work="$root/build/fuzz"
# The download target reads orv.cfg from where it runs: a directory of its
# own that has none.
mkdir -p "$work/run"
cd "$work/run"
printf '%-20s %10s %8s %9s %8s %8s\n' target executions edges features corpus crashes
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
  log="$work/$target.log"
  if ! "$work/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" \
      "$work/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    printf '%-20s FAILED, see %s\n' "$target" "$log"
    tail -n 40 "$log"
    exit 1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf '%-20s %10s %8s %9s %8s %8s\n' "$target" "$executions" "$edges" "$features" "$corpus" 0
done
