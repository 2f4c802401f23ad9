#!/bin/bash
# Times `pdxtool verify` against reading the table's files once with cat
# (warm cache), side by side in rounds (VERIFY_BENCH_ROUNDS, 5): each round
# prints both times and their ratio, and each table the median ratio; then
# verify's peak memory.  Tables at two sizes each (so that growth shows):
# the chain ascending and in random order (a table that has lived long: the
# worst case for reads), and the table of many small blobs whose .MB is
# half free ("memos" of bench_tables.h: its blob checks included).
# Target: verify <= 1.15 x cat, peak < 32 MiB.  With VERIFY_BENCH_BASE=PATH
# (another build's pdxtool) each round times that one too, over the same
# tables, and each table gets its median beside this build's.
#   bash bench/verify_bench.sh [RECORDS [MEMO_MB]]
#        (default 420000 records, about 215 MB, and a .MB of 497 MB; the
#         smaller tables have half)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
records="${1:-420000}"
memo_mb="${2:-497}"
rounds="${VERIFY_BENCH_ROUNDS:-5}"
base="${VERIFY_BENCH_BASE:-}"
build="$root/build/bench-native"
work="$(mktemp -d "${TMPDIR:-/tmp}/pdx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pdxtool verify_make_table >/dev/null

secs() {    # wall-clock seconds of "$@"
    local s e
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}

run() {     # run LABEL DB: the rounds, the median, the peak
    local label="$1" db="$2"
    local files=("$work"/BIG.*)
    local bytes
    bytes=$(cat "${files[@]}" | wc -c)
    echo "table: $label, $((bytes / 1048576)) MiB in ${#files[@]} files ($(uptime | sed "s/.*load/load/"))"
    cat "${files[@]}" >/dev/null                     # warm the cache
    "$build/pdxtool/pdxtool" verify "$db" | sed 's|.*/||'
    local ratios=() base_ratios=()
    for r in $(seq 1 "$rounds"); do
        local c v b
        c=$(secs cat "${files[@]}")
        v=$(secs "$build/pdxtool/pdxtool" verify "$db")
        ratios+=("$(awk -v v="$v" -v c="$c" 'BEGIN { printf "%.3f", v / c }')")
        if [ -n "$base" ]; then
            b=$(secs "$base" verify "$db")
            base_ratios+=("$(awk -v v="$b" -v c="$c" 'BEGIN { printf "%.3f", v / c }')")
            echo "  round $r: cat ${c} s, verify ${v} s: ${ratios[-1]} x cat; base ${b} s: ${base_ratios[-1]} x cat"
        else
            echo "  round $r: cat ${c} s, verify ${v} s: ${ratios[-1]} x cat"
        fi
    done
    printf '%s\n' "${ratios[@]}" | sort -n | awk -v l="$label" \
        '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
           printf "  median of %d rounds (%s): %.2f x cat (at most 1.15: %s)\n", NR, l, m, m <= 1.15 ? "yes" : "NO" }'
    if [ -n "$base" ]; then
        printf '%s\n' "${base_ratios[@]}" | sort -n | awk \
            '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
               printf "  median of %d rounds, base: %.2f x cat\n", NR, m }'
    fi
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v "$build/pdxtool/pdxtool" verify "$db" 2>"$work/time.txt" >/dev/null || true
        local kb
        kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
        echo "  peak:   $((kb / 1024)) MiB (${kb} KiB; target < 32 MiB)"
    else
        echo "  peak:   /usr/bin/time missing (package time)"
    fi
}

for n in $((records / 2)) "$records"; do
    for order in sequential random; do
        rm -rf "${work:?}"/*
        if [ "$order" = random ]; then
            db="$("$build/bench/verify_make_table" "$work" "$n" random)"
        else
            db="$("$build/bench/verify_make_table" "$work" "$n")"
        fi
        run "$n records, chain $order" "$db"
    done
done
for mb in $((memo_mb / 2)) "$memo_mb"; do
    rm -rf "${work:?}"/*
    db="$("$build/bench/verify_make_table" "$work" --kind memos "$mb")"
    run "many small blobs, .MB of $mb MB half free" "$db"
done
