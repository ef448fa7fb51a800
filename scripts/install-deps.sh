#!/usr/bin/env bash
# Installs what building, running and testing the bridge needs on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libhidapi-dev libnghttp2-dev libudev-dev libsystemd-dev
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
  libssl-dev  # the virtual wallet's keys and signatures, in the fake hidapi
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev clang-format-19
  python3 python3-pytest python3-websockets python3-requests python3-selenium python3-fido2
  chromium chromium-driver webkit2gtk-driver xvfb firefox-esr openssl
  curl nghttp2-client wrk nginx-light procps groff-base
  dpkg-dev lintian devscripts systemd stress-ng ccache
  qemu-system-x86 cpio debootstrap
)
# The arm64 cross-build and its unit tests under user-mode QEMU: the cross compiler and the
# arm64 builds of what the bridge and its tests link (the header-only ones serve any
# architecture).
cross_arm64_pkgs=(
  crossbuild-essential-arm64 qemu-user-static
  libboost-url1.81-dev:arm64 libhidapi-dev:arm64 libnghttp2-dev:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
  libudev-dev:arm64 libsystemd-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)

want=("${build_pkgs[@]}")
for mode in "$@"; do
  case "$mode" in
    --test)
      want+=("${test_pkgs[@]}")
      # The client library's tests: node with its npm, Debian's unless one is there already
      # (node's own packages bundle npm, which Debian's npm package would conflict with).
      command -v npm >/dev/null || want+=(nodejs npm)
      ;;
    --cross-arm64) want+=("${cross_arm64_pkgs[@]}") ;;
    *) echo "usage: $0 [--test] [--cross-arm64]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
