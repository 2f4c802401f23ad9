#!/bin/bash
# Builds the fuzz target with clang and runs it for SECONDS (default 60),
# seeded from the shared Paradox tables.  Crashes land in build/fuzz/crashes
# (PDXKEEP_FUZZ_BUILD names another build folder).
#   bash fuzz/run.sh 1800
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${PDXKEEP_FUZZ_BUILD:-$root/build/fuzz}"
shared="${PDXKEEP_SHARED_DIR:-$root/../shared}/testdata/paradox"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPDXKEEP_FUZZ=ON >/dev/null
cmake --build "$build" --target pdx_fuzz

corpus="$build/corpus"
mkdir -p "$corpus" "$build/crashes"
if [ -d "$shared" ] && [ -z "$(ls -A "$corpus")" ]; then
    python3 "$root/fuzz/make_seeds.py" "$shared" "$corpus"
fi
seeds="$root/fuzz/regressions"
args=("$corpus")
[ -d "$seeds" ] && args+=("$seeds")
"$build/fuzz/pdx_fuzz" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crashes/" -print_final_stats=1 "${args[@]}"
