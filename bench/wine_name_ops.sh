#!/bin/bash
# The operations on names per table that read a whole folder under Wine,
# counted with strace for the engine's copy (of this tree, and of another
# build when BASE names its wine_copy_bench.exe) and for the minimal loop.
#
# Usage: [BASE=.../wine_copy_bench.exe] [WINEPREFIX=...] [DATA=folder]
#        bash bench/wine_name_ops.sh [TABLES]                   (100)
#
# Wine looks a name up with a stat of it as spelled; when that finds
# nothing (a create of a new name, a rename's target, a look at a name
# that is not there) it reads the whole folder for another spelling:
# an opendir of the folder by its path.  FindFirstFile with a pattern
# reads the folder whole too: an opendir of "." (Wine's way into the
# folder of a handle).  Per table, each is a read of a folder of
# thousands of names; the count of them is what grows with the folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/win32"
n="${1:-100}"
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
nice -n 10 cmake --build "$build" --target wine_copy_bench -j4 >/dev/null
exe="$build/bench/wine_copy_bench.exe"
data="${DATA:-$root/build/bench-wine-names}"
. "$root/scripts/wine-env.sh"
wine_env_start "${WINEPREFIX:-$build/wineprefix}"
trace="$(mktemp)"
trap 'wine_env_stop; rm -rf "$data" "$trace"' EXIT
mkdir -p "$data"
work="$(winepath -w "$data")"
export WINE_COPY_BENCH_KEEP=1
wine "$exe" "$work" "$n" 0

count() { # side exe only dest
    WINE_COPY_BENCH_ONLY="$3" strace -f -o "$trace" -e trace=%file wine "$2" "$work" "$n" 1 >/dev/null 2>&1
    # the 3-file shape runs first, the 1-file one from the first look at U0.DB
    local split
    split=$(grep -n '"U0\.DB' "$trace" | head -1 | cut -d: -f1)
    for shape in 3 1; do
        if [ $shape = 3 ]; then part() { head -n "$split" "$trace"; }; else part() { tail -n +"$split" "$trace"; }; fi
        local miss list
        miss=$(part | grep "/$4\"" | grep -c 'O_CLOEXEC|O_DIRECTORY' || true)
        list=$(part | grep '"\."' | grep -c 'O_CLOEXEC|O_DIRECTORY' || true)
        awk -v s="$1" -v sh=$shape -v n="$n" -v m="$miss" -v l="$list" 'BEGIN {
            printf "%-5s %s-file tables: %5.2f lookups that miss, %5.2f pattern listings per table (%d tables)\n",
                   s, sh, m / n, l / n, n }'
    done
}
count loop "$exe" loop dest-loop
[ -n "${BASE:-}" ] && count base "$BASE" engine dest-engine
count new "$exe" engine dest-engine
