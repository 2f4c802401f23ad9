#!/bin/bash
# Builds the native tree and runs the pack benchmark, each table packed in
# place against a copy of its files on the same disk (flushed), in rounds
# side by side (PACK_BENCH_ROUNDS, 3), at each size given (so that growth
# shows):
#  - about MEGABYTES, a third of its blocks reclaimable, chain ascending;
#  - the same with its chain in random order (a table that has lived long);
#  - a table whose .MB of about 420/520 of MEGABYTES is half free;
#  - many small blobs: a .MB of 497/520 of MEGABYTES, half free, one
#    3,000-byte memo a record, each in a block of its own (60,668 records
#    at 520);
#  - a table with a .MB and five secondary indexes, about MEGABYTES.
# Usage: bash bench/pack_bench.sh [WORKDIR] [MEGABYTES[,MEGABYTES...]] [KIND...]
#        (default sizes 260,520; kinds sequential random blobs memos indexes)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-pack-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pack_bench >/dev/null
work="${1:-$root/build/bench-pack-data}"
mkdir -p "$work"
sizes="${2:-260,520}"
shift $(( $# > 2 ? 2 : $# ))
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(sequential random blobs memos indexes)
IFS=, read -r -a mbs <<< "$sizes"
for kind in "${kinds[@]}"; do
    for mb in "${mbs[@]}"; do
        size="$mb"
        [ "$kind" = blobs ] && size=$(( mb * 420 / 520 ))
        [ "$kind" = memos ] && size=$(( mb * 497 / 520 ))
        "$build/bench/pack_bench" "$work" "$size" "$kind"
    done
done
