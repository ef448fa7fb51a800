#!/usr/bin/env bash
# Copies the shared libraries that the given programs load (as ldd finds them, with
# LD_LIBRARY_PATH as set by the caller) and the dynamic loader into ROOT, at their paths.
# A library found under an unpacked package tree (--from TREE) goes where that package would
# have installed it.
# Usage: copy-libs.sh [--from TREE] ROOT PROGRAM...
set -euo pipefail
from=""
if [[ "${1:-}" == "--from" ]]; then from=$2; shift 2; fi
root=${1:?usage: copy-libs.sh [--from TREE] ROOT PROGRAM...}
shift
for program in "$@"; do
    if ldd "$program" | grep -q 'not found'; then
        echo "copy-libs: $program: a library is missing" >&2
        ldd "$program" >&2
        exit 1
    fi
    # Lines are "name => /path (address)" or "/path (address)" for the loader.
    ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'
done | sort -u | while read -r lib; do
    target=$lib
    if [[ -n "$from" && "$lib" == "$from"/* ]]; then target=${lib#"$from"}; fi
    mkdir -p "$root$(dirname "$target")"
    cp -L "$lib" "$root$target"
done
