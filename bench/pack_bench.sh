#!/bin/bash
# Builds the native tree and runs the pack benchmark: a generated table of
# about 520 MB, a third of its blocks reclaimable, packed in place against a
# copy of its files on the same disk.
# Usage: bash bench/pack_bench.sh [WORKDIR] [MEGABYTES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-pack-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pack_bench >/dev/null
"$build/bench/pack_bench" "${1:-$root/build/bench-pack-data}" "${2:-520}"
