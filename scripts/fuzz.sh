#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, in parallel.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1 seconds=$2
targets=$(find "$build" -type f -name '*_fuzz' -perm -u+x)
[[ -n "$targets" ]] || { echo "no fuzz targets in $build"; exit 1; }
pids=()
for t in $targets; do
  corpus=$(mktemp -d)
  "$t" -max_total_time="$seconds" -print_final_stats=1 "$corpus" >"$t.log" 2>&1 &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} t=${entry#*:}
  if wait "$pid"; then echo "fuzz $(basename "$t"): ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$t.log" || true))"
  else echo "fuzz $(basename "$t"): FAILED"; tail -40 "$t.log"; failed=1; fi
done
exit $failed
