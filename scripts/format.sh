#!/usr/bin/env bash
# Formats the project's C and C++ sources with the house style (.clang-format), or with
# --check only reports what is not formatted and fails then. One clang-format version for
# everybody, since versions format differently.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-19}
command -v "$clang_format" >/dev/null || { echo "$clang_format is missing: scripts/install-deps.sh --test" >&2; exit 1; }
# Templates such as allowed_domains.hpp.in are not C++ until CMake fills them in.
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [[ "${1:-}" == "--check" ]]; then
  exec "$clang_format" --dry-run -Werror "${sources[@]}"
fi
exec "$clang_format" -i "${sources[@]}"
