#!/bin/bash
# Times `pdxtool verify` against reading the table's files once with cat
# (warm cache), and measures verify's peak memory, on generated tables of
# two sizes (so that growth shows), each with its chain ascending and in
# random order (a table that has lived long: the worst case for reads).
# Target: verify <= 1.5 x cat, peak < 32 MiB.
#   bash bench/verify_bench.sh [RECORDS]     (default 420000: about 215 MB;
#                                             the smaller table has half)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
records="${1:-420000}"
build="$root/build/bench-native"
work="$(mktemp -d "${TMPDIR:-/tmp}/pdx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pdxtool verify_make_table >/dev/null

best() {    # best of 10 wall-clock seconds of "$@"
    local b=""
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        local s e
        s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
        b=$(echo "$s $e $b" | awk '{t=$2-$1; if ($3=="" || t<$3) print t; else print $3}')
    done
    echo "$b"
}

for n in $((records / 2)) "$records"; do
    for order in sequential random; do
        rm -rf "$work"/*
        if [ "$order" = random ]; then
            db="$("$build/bench/verify_make_table" "$work" "$n" random)"
        else
            db="$("$build/bench/verify_make_table" "$work" "$n")"
        fi
        files=("$work"/BIG.*)
        bytes=$(cat "${files[@]}" | wc -c)
        echo "table: $n records, chain $order, $((bytes / 1048576)) MiB in ${#files[@]} files"
        cat "${files[@]}" >/dev/null                     # warm the cache
        "$build/pdxtool/pdxtool" verify "$db" | sed 's|.*/||'
        cat_s=$(best cat "${files[@]}")
        verify_s=$(best "$build/pdxtool/pdxtool" verify "$db")
        echo "  cat:    ${cat_s} s"
        echo "  verify: ${verify_s} s"
        awk -v v="$verify_s" -v c="$cat_s" 'BEGIN { printf "  ratio:  %.2f (target <= 1.5)\n", v / c }'
        if [ -x /usr/bin/time ]; then
            /usr/bin/time -v "$build/pdxtool/pdxtool" verify "$db" 2>"$work/time.txt" >/dev/null
            kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
            echo "  peak:   $((kb / 1024)) MiB (${kb} KiB; target < 32 MiB)"
        else
            echo "  peak:   /usr/bin/time missing (package time)"
        fi
    done
done
