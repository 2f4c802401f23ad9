#!/bin/bash
# Builds the native tree and runs the lock benchmark: the locks of a copy
# group's families, one lock file each against bytes of the folder's.
# Usage: bash bench/lock_bench.sh [WORKDIR [SIZES [ROUNDS]]]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-native"
work="${1:-$root/build/bench-lock-data}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target lock_bench >/dev/null
"$build/bench/lock_bench" "$work" "${2:-1000,3000}" "${3:-7}"
rm -rf "$work"
