#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources, builds and runs every test: the
# normal build, then under AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer,
# then with clang and libc++; the normal build's bridge on the real HID stack in a QEMU guest and
# its package on a booted system in a second guest; the packages (the same .deb from two builds,
# the arm64 cross-build and its unit tests); then the fuzzers. A warning from the project's own
# code fails the build.
#
# The steps run side by side where they can (steps.sh): one build at a time, each at a lower
# priority than the tests, which mostly wait; each preset's tests once its build is done, two
# presets' tests at most at once; the guests beside them. Each step's output comes whole when
# it ends, with its time; a table of every step's times closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything now, the cross-build's libraries too: no package is installed while steps run.
scripts/install-deps.sh --test --cross-arm64

# A translation unit with Asio and Beast needs up to about 1 GiB to compile.
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( $(nproc) < mem_gib ? $(nproc) : mem_gib ))
(( jobs >= 1 )) || jobs=1
# Most tests wait on the bridge, a browser or a guest rather than compute: more of them at once
# than there are processors.
test_jobs=$(( jobs * 2 > 4 ? jobs * 2 : 4 ))
fuzz_seconds=${KORVEL_FUZZ_SECONDS:-60}
export KORVEL_JOBS=$jobs

# The builds go through the compiler cache, which hands the compiler the paths inside this
# clone as relative ones, so that a clone elsewhere with the same sources hits as well. Not the
# normal build, whose package the reproducibility check compares with a plain build's (see
# reproducible below), and whose objects must be the compiler's for the paths as they are.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=${CCACHE_BASEDIR-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-true}
cache_counts() { # hits and misses so far
  ccache --print-stats | awk -F'\t' '/^(direct|preprocessed)_cache_hit\t/ { hits += $2 }
                                     /^cache_miss\t/ { misses = $2 } END { print hits + 0, misses + 0 }'
}
read -r hits_before misses_before < <(cache_counts)
# The guests' parts come from Debian's packages and do not change with the sources: kept for
# every clone.
export KORVEL_KERNEL_CACHE=${KORVEL_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-bridge/kernel-guest}

source scripts/steps.sh
steps_begin build-logs

build() { # preset
  cmake --preset "$1" -DKORVEL_BUILD_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  nice -n 10 cmake --build --preset "$1" -j "$jobs"
}
build_default() { # the paths as they are: the cache hits only for this clone's own folder
  CCACHE_BASEDIR= build default
}
run_tests() { # preset
  ctest --preset "$1" -j "$test_jobs"
}
libcxx_links() {
  mapfile -t binaries < <(find build-libcxx -type f \( -name korvel-bridge -o -name libfake_hidapi.so -o -name '*_tests' \))
  if ldd "${binaries[@]}" | grep -B20 libstdc++; then
    echo "libstdc++ is linked in" >&2
    return 1
  fi
  echo "${#binaries[@]} binaries without libstdc++"
}
guests() { # one run at a time builds the guests' parts
  mkdir -p "$(dirname "$KORVEL_KERNEL_CACHE")"
  flock "$KORVEL_KERNEL_CACHE.lock" tests/kernel/run.sh build
  flock "$KORVEL_KERNEL_CACHE.lock" tests/kernel/system/run.sh build
}
reproducible() {
  # The normal build's package beside one built outside the sources by the compiler itself: a
  # cached object would stand in for whatever path the compiler wrote into it, which is what
  # the check looks for.
  CCACHE_DISABLE=1 nice -n 10 scripts/check-reproducible.sh build
}
fuzz() {
  cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  nice -n 10 cmake --build --preset fuzz -j "$jobs"
  scripts/fuzz.sh build-fuzz "$fuzz_seconds"
}

step format "every C and C++ source in the house style" -- scripts/format.sh --check
# One build at a time, in this order: each comes after the one before it.
step build-default "the normal build" after format -- build_default
step build-asan "AddressSanitizer + UndefinedBehaviorSanitizer" after build-default -- build asan
step build-tsan "ThreadSanitizer" after build-asan -- build tsan
step build-libcxx "clang and libc++" after build-tsan -- build libcxx
step reproducible "the normal build and one outside the sources under umask 077 give the same .deb" \
  build-default after build-libcxx -- reproducible
step arm64 "cross-build for arm64: its package and its unit tests under qemu-aarch64-static" after reproducible -- \
  scripts/cross-arm64.sh
# Two lanes of tests: default then tsan, asan then libcxx.
step test-default "the normal build's tests" build-default -- run_tests default
step test-asan "the tests under AddressSanitizer + UndefinedBehaviorSanitizer" build-asan -- run_tests asan
step test-tsan "the tests under ThreadSanitizer" build-tsan after test-default -- run_tests tsan
step test-libcxx "the tests with clang and libc++" build-libcxx after test-asan -- run_tests libcxx
step libcxx-links "no libstdc++ in the bridge, the fake hidapi or the tests" build-libcxx -- libcxx_links
step guests "the real HID stack in a QEMU guest, then the package on a booted Debian in a second" \
  build-default -- guests
# The fuzzers last, with the processors to themselves.
step fuzz "${fuzz_seconds}s per target" after arm64 test-tsan test-libcxx libcxx-links guests -- fuzz

steps_end
read -r hits misses < <(cache_counts)
hits=$((hits - hits_before)) misses=$((misses - misses_before))
echo "compiler cache: $hits hits, $misses misses ($(( (hits + misses) ? 100 * hits / (hits + misses) : 0 ))% hits)"
steps_verdict
