#!/bin/bash
# Sets up the machine, builds both trees and runs every test: the native
# unit tests, the same built with ThreadSanitizer (scripts/tsan.sh) and
# the Windows tests under Wine.  Exit status 0 only when all passed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

status=0
echo "== native tests"
ctest --test-dir "$root/build/native" --output-on-failure -j "$(nproc)" || status=1

# The ThreadSanitizer run (about three minutes, most of it one test) goes
# on beside the Windows tests, which spend theirs waiting on Wine; its
# lines come after theirs.
tsan_log="$root/build/tsan.log"
bash "$root/scripts/tsan.sh" >"$tsan_log" 2>&1 &
tsan_pid=$!

echo "== Windows tests (Wine)"
. "$root/scripts/wine-env.sh"
PDXKEEP_XVFB=1 wine_env_start "$root/build/win32/wineprefix"
trap 'wine_env_stop; wait "$tsan_pid" 2>/dev/null || true' EXIT
ctest --test-dir "$root/build/win32" --output-on-failure -j "$(nproc)" || status=1

echo "== native tests under ThreadSanitizer"
wait "$tsan_pid" || status=1
cat "$tsan_log"
exit $status
