#!/bin/bash
# Builds the native tree and runs the copy benchmark: DbiCopyTable against
# cp (and cp + sync) on the same disk, 1,000 and 3,000 small tables side by
# side and the large tables.
# Usage: bash bench/copy_bench.sh [WORKDIR [SIZES [LARGE_MIB [ROUNDS]]]]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target copy_bench >/dev/null
"$build/bench/copy_bench" "${1:-$root/build/bench-copy-data}" "${2:-1000,3000}" "${3:-1280}" ${4:+"$4"}
