#!/bin/bash
# Sets up the machine, builds both trees and runs every test: the native
# unit tests, the same built with ThreadSanitizer (scripts/tsan.sh) and
# the Windows tests under Wine.  Exit status 0 only when all passed (and,
# with CI=true, no test skipped for want of the shared sample tables).
# The closing line says how many of those skipped.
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

# The tests that need the shared sample tables (../shared) skip without
# them, every one in the words of tests/support/shared_data.h; a run that
# skipped them has read no real table, so the closing line counts them
# from the three runs' logs.  On CI (CI=true) the tables are there, and a
# skip means they were not found: the run fails.
skipped=0
for log in "$root"/build/{native,win32,tsan}/Testing/Temporary/LastTest.log; do
    [ -f "$log" ] || continue
    n=$(grep -c 'no shared test data at ' "$log" || true)
    skipped=$((skipped + n))
done
if [ "$skipped" -gt 0 ] && [ "${CI:-}" = true ]; then
    echo "== shared-data tests skipped: $skipped (a failure on CI, where ../shared must be there)"
    status=1
else
    echo "== shared-data tests skipped: $skipped"
fi
exit $status
