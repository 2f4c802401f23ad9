#!/bin/bash
# Builds the native tree and runs the repair benchmark: a table with its
# chain in random order, packed sound and then repaired damaged (no .PX, a
# chain broken half way, a record count that disagrees), in rounds side by
# side (REPAIR_BENCH_ROUNDS, 3), at each size given (so that growth shows).
# Usage: bash bench/repair_bench.sh [WORKDIR] [MEGABYTES[,MEGABYTES...]]
#        (default sizes 130,520)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-pack-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target repair_bench >/dev/null
work="${1:-$root/build/bench-repair-data}"
IFS=, read -r -a mbs <<< "${2:-130,520}"
for mb in "${mbs[@]}"; do
    "$build/bench/repair_bench" "$work" "$mb"
done
