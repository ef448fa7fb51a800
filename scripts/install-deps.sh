#!/usr/bin/env bash
# Installs what building, running and testing the bridge needs on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libhidapi-dev libnghttp2-dev
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev clang-format-19
  python3 python3-pytest python3-websockets python3-requests python3-selenium python3-fido2
  chromium chromium-driver
  curl nghttp2-client wrk nginx-light procps groff-base
  dpkg-dev lintian devscripts systemd
  qemu-system-x86 cpio
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
