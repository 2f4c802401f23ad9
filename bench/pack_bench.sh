#!/bin/bash
# Builds the native tree and runs the pack benchmark, each table packed in
# place against a copy of its files on the same disk (flushed):
#  - about 520 MB, a third of its blocks reclaimable, chain ascending;
#  - the same with its chain in random order (a table that has lived long);
#  - a table whose .MB of about 420 MB is half free.
# Usage: bash bench/pack_bench.sh [WORKDIR] [MEGABYTES] [KIND...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-pack-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pack_bench >/dev/null
work="${1:-$root/build/bench-pack-data}"
mb="${2:-520}"
shift $(( $# > 2 ? 2 : $# ))
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(sequential random blobs)
for kind in "${kinds[@]}"; do
    size="$mb"
    [ "$kind" = blobs ] && size=$(( mb * 420 / 520 ))
    "$build/bench/pack_bench" "$work" "$size" "$kind"
done
