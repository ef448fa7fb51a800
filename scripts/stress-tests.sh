#!/usr/bin/env bash
# Shows that the end-to-end and browser tests do not depend on a quiet machine: runs them
# (ctest's e2e label) several times in a row while stress-ng keeps every processor this script
# may use busy, and says how long each run took. Installs what is missing and builds the preset
# first. Under `taskset -c 0,1` it uses those two processors and keeps both busy.
#
# Usage: scripts/stress-tests.sh [--runs N] [--preset NAME ...]   (default: 5 runs, preset default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
presets=()
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --preset) presets+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--preset NAME ...]" >&2; exit 2 ;;
  esac
done
((${#presets[@]})) || presets=(default)
scripts/install-deps.sh --test

processors=$(nproc) # those of this process's affinity
# As scripts/test.sh runs them: most tests wait rather than compute.
test_jobs=$(( processors * 2 > 4 ? processors * 2 : 4 ))
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=${CCACHE_BASEDIR-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-true}
for preset in "${presets[@]}"; do
  cmake --preset "$preset" -DKORVEL_BUILD_TESTS=ON >/dev/null
  cmake --build --preset "$preset" -j "$processors" >/dev/null
done

mkdir -p build-stress
stress=
trap '[[ -z $stress ]] || kill "$stress" 2>/dev/null || true' EXIT
passed=0 failed=0
for run in $(seq "$runs"); do
  stress-ng --cpu "$processors" --quiet &
  stress=$!
  began=$EPOCHREALTIME
  status=passed
  for preset in "${presets[@]}"; do
    ctest --preset "$preset" -L e2e -j "$test_jobs" >"build-stress/run-$run-$preset.log" 2>&1 || status=failed
  done
  kill "$stress"
  wait "$stress" || true
  stress=
  took=$(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", b - a + 0.5 }')
  echo "stress run $run of $runs (${presets[*]}, $processors processors busy): $status in $took s"
  if [[ $status == passed ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    for preset in "${presets[@]}"; do grep -E "Failed|\*\*\*|FAILED" "build-stress/run-$run-$preset.log" || true; done
  fi
done
echo "stress: $passed passed, $failed failed"
((failed == 0))
