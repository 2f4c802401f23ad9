#!/bin/bash
# The Wine copy benchmark in rounds that can be trusted: the engine's copy
# (of this tree, and of another build when BASE names its
# wine_copy_bench.exe) against the minimal Win32 loop, each side in a Wine
# process of its own, side by side in the same run.
#
# Usage: [BASE=.../wine_copy_bench.exe] [WINEPREFIX=...] [DATA=folder]
#        bash bench/wine_copy_rounds.sh [SIZES [ROUNDS]]      (1000 5)
#
# Why single rounds swung (the loop alone from 6 to 10 s):
#  - the first Wine process of a prefix starts its services and fills
#    the page cache with Wine's own files: a warm-up round of every side
#    runs first and is not counted;
#  - each round leaves thousands of files to be removed, and ext4 writes
#    those removals back (and commits its journal) while the next round's
#    flushes wait on the disk: every side starts after a sync and a pause;
#  - the disk is shared with other work: the sides of a round run one
#    after another in an order that turns from round to round, each
#    round's ratio is taken from its own sides, and the median of the
#    ratios is the figure, with the machine's load (uptime) beside it;
#  - the tables are made once (before the rounds) and read from the cache
#    by every side alike; the destinations start empty each time.
# Each side runs both shapes (3-file and 1-file tables) in one process.
# About 5 min at 1,000 tables (a warm-up and 5 rounds of three sides);
# at 3,000 about 4.5 min a round, 20 min for a warm-up and 3 rounds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/win32"
sizes="${1:-1000}"
rounds="${2:-5}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
nice -n 10 cmake --build "$build" --target wine_copy_bench -j4 >/dev/null
exe="$build/bench/wine_copy_bench.exe"
base="${BASE:-}"
data="${DATA:-$root/build/bench-wine-data}"
. "$root/scripts/wine-env.sh"
wine_env_start "${WINEPREFIX:-$build/wineprefix}"
trap 'wine_env_stop; rm -rf "$data"' EXIT
mkdir -p "$data"
work="$(winepath -w "$data")"
export WINE_COPY_BENCH_KEEP=1
wine "$exe" "$work" "$sizes" 0 # the tables, once

# One side, one size: "SHAPE SECONDS" lines (3 and 1 for the shapes).
run_side() { # exe only size
    sync
    sleep 1
    WINE_COPY_BENCH_ONLY="$2" wine "$1" "$work" "$3" 1 |
        sed -n "s/^ *$3 \([0-9]\)-file tables round 1: engine \([0-9.]*\) s, loop \([0-9.]*\) s.*/\1 \2 \3/p" |
        awk -v only="$2" '{ print $1, (only == "loop" ? $3 : $2) }'
}

sides=(loop new)
[ -n "$base" ] && sides=(loop base new)
log="$(mktemp)"
for n in ${sizes//,/ }; do
    for r in $(seq 0 "$rounds"); do
        echo "$(uptime)  size $n round $r$([ "$r" = 0 ] && echo ' (warm-up, not counted)')"
        k=${#sides[@]}
        for i in $(seq 0 $((k - 1))); do
            side=${sides[$(((i + r) % k))]}
            case $side in
            loop) out="$(run_side "$exe" loop "$n")" ;;
            base) out="$(run_side "$base" engine "$n")" ;;
            new) out="$(run_side "$exe" engine "$n")" ;;
            esac
            while read -r shape t; do
                echo "  $side ${shape}-file $t s"
                [ "$r" = 0 ] || echo "$n $r $side $shape $t" >>"$log"
            done <<<"$out"
        done
    done
done
echo "$(uptime)  done"
python3 - "$log" <<'EOF'
import sys, statistics as st
rows = [l.split() for l in open(sys.argv[1])]
t = {}
for n, r, side, shape, s in rows:
    t.setdefault((int(n), shape, side), {})[int(r)] = float(s)
sizes = sorted({k[0] for k in t})
for shape in ("3", "1"):
    med = {}
    for n in sizes:
        loop = t.get((n, shape, "loop"), {})
        for side in ("base", "new"):
            e = t.get((n, shape, side))
            if not e:
                continue
            ratios = [e[r] / loop[r] for r in sorted(e) if r in loop]
            med[(n, side)] = st.median(e.values())
            print(f"{n:5d} {shape}-file tables, {side:4s}: median {med[(n, side)]:8.3f} s "
                  f"(spread {100 * (max(e.values()) - min(e.values())) / med[(n, side)]:4.1f}%), "
                  f"loop median {st.median(loop.values()):8.3f} s, "
                  f"median of {len(ratios)} round ratios x{st.median(ratios):.2f} "
                  f"[{', '.join(f'{x:.2f}' for x in ratios)}]")
        med[(n, "loop")] = st.median(loop.values())
    for a, b in zip(sizes, sizes[1:]):
        g = ", ".join(f"{side} x{med[(b, side)] / med[(a, side)]:.2f}"
                      for side in ("base", "new", "loop") if (a, side) in med and (b, side) in med)
        print(f"growth {a} -> {b} {shape}-file tables: {g}")
EOF
rm -f "$log"
