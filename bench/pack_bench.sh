#!/bin/bash
# Builds the native tree and runs the pack benchmark: a generated table of
# about 520 MB, a third of its blocks reclaimable, packed in place against a
# copy of its files on the same disk.
# Usage: bash bench/pack_bench.sh [WORKDIR] [MEGABYTES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-pack-native"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target engine paradox_testing >/dev/null
g++ -std=c++20 -O2 -I"$root" "$root/bench/pack_bench.cpp" \
    "$build/paradox/testing/libparadox_testing.a" \
    "$build/engine/libengine.a" "$build/paradox/libparadox.a" "$build/os/libos.a" \
    -lpthread -o "$build/pack_bench"
"$build/pack_bench" "${1:-$root/build/bench-pack-data}" "${2:-520}"
