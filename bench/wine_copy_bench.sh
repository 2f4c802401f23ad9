#!/bin/bash
# Builds the Windows tree and runs the Wine copy benchmark: the engine's
# copy of 1,000 and 3,000 small tables against a minimal Win32 loop that
# lists the folder once and reads, writes, flushes and renames each file.
# Usage: bash bench/wine_copy_bench.sh [SIZES [ROUNDS]]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/win32"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$build" --target wine_copy_bench >/dev/null
. "$root/scripts/wine-env.sh"
wine_env_start "$build/wineprefix"
trap wine_env_stop EXIT
work="$(winepath -w "$root/build/bench-wine-data")"
mkdir -p "$root/build/bench-wine-data"
wine "$build/bench/wine_copy_bench.exe" "$work" "${1:-1000,3000}" "${2:-3}"
rm -rf "$root/build/bench-wine-data"
