#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources, builds and runs every test: the
# normal build, then under AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer,
# then with clang and libc++, then the normal build's bridge on the real HID stack in a QEMU
# guest, then its package on a booted system in a second guest, then the packages (the same .deb
# from two builds, the arm64 cross-build and its unit tests), then the fuzzers. A warning from
# the project's own code fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

# A translation unit with Asio and Beast needs up to about 1 GiB to compile.
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( $(nproc) < mem_gib ? $(nproc) : mem_gib ))
(( jobs >= 1 )) || jobs=1
fuzz_seconds=${KORVEL_FUZZ_SECONDS:-60}

echo "=== format: every C and C++ source in the house style"
scripts/format.sh --check

for preset in default asan tsan libcxx; do
  echo "=== build and test: $preset"
  cmake --preset "$preset" -DKORVEL_BUILD_TESTS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== clang and libc++: no libstdc++ in the bridge, the fake hidapi or the tests"
mapfile -t binaries < <(find build-libcxx -type f \( -name korvel-bridge -o -name libfake_hidapi.so -o -name '*_tests' \))
if ldd "${binaries[@]}" | grep -B20 libstdc++; then
  echo "libstdc++ is linked in" >&2
  exit 1
fi
echo "${#binaries[@]} binaries without libstdc++"

echo "=== the real HID stack: the default build's bridge in a QEMU guest"
KORVEL_JOBS=$jobs tests/kernel/run.sh build
echo "=== the package as a user installs it: a booted Debian with systemd in a QEMU guest"
KORVEL_JOBS=$jobs tests/kernel/system/run.sh build

echo "=== reproducible package: two release builds, one under umask 077, give the same .deb"
KORVEL_JOBS=$jobs scripts/check-reproducible.sh

echo "=== cross-build for arm64: its package and its unit tests under qemu-aarch64-static"
KORVEL_JOBS=$jobs scripts/cross-arm64.sh

echo "=== fuzz: ${fuzz_seconds}s per target"
cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh build-fuzz "$fuzz_seconds"
