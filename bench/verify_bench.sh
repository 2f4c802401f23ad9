#!/bin/bash
# Times `pdxtool verify` on a generated table of about 215 MB against
# reading its files once with cat (warm cache), and measures verify's peak
# memory.  Target: verify <= 1.5 x cat, peak < 32 MiB.
#   bash bench/verify_bench.sh [RECORDS]        (default 420000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
records="${1:-420000}"
build="$root/build/bench-native"
work="$(mktemp -d "${TMPDIR:-/tmp}/pdx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pdxtool verify_make_table >/dev/null
db="$("$build/bench/verify_make_table" "$work" "$records")"
files=("$work"/BIG.*)
bytes=$(cat "${files[@]}" | wc -c)
echo "table: $records records, $((bytes / 1048576)) MiB in ${#files[@]} files"

best() {    # best of 10 wall-clock seconds of "$@"
    local b=""
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        local s e
        s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
        b=$(echo "$s $e $b" | awk '{t=$2-$1; if ($3=="" || t<$3) print t; else print $3}')
    done
    echo "$b"
}
cat "${files[@]}" >/dev/null                     # warm the cache
"$build/pdxtool/pdxtool" verify "$db" | sed 's|.*/||'
cat_s=$(best cat "${files[@]}")
verify_s=$(best "$build/pdxtool/pdxtool" verify "$db")
echo "cat:    ${cat_s} s"
echo "verify: ${verify_s} s"
awk -v v="$verify_s" -v c="$cat_s" 'BEGIN { printf "ratio:  %.2f (target <= 1.5)\n", v / c }'
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$build/pdxtool/pdxtool" verify "$db" 2>"$work/time.txt" >/dev/null
    kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
    echo "peak:   $((kb / 1024)) MiB (${kb} KiB; target < 32 MiB)"
else
    echo "peak:   /usr/bin/time missing (package time)"
fi
