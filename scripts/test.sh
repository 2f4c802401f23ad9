#!/bin/bash
# Sets up the machine, builds both trees and runs every test: the native
# unit tests, the same built with ThreadSanitizer (scripts/tsan.sh) and
# the Windows tests under Wine.  Exit status 0 only when all passed (and,
# with CI=true, no test skipped while the shared sample tables are there).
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
# from the three runs' logs.  On CI (CI=true) a skip while the tables are
# there means a test did not find them: the run fails.  A machine without
# them at all is said so on the closing line rather than failed, so that
# a checkout built alone still runs its other tests to a verdict.
shared_dir=$(sed -n 's/^PDXKEEP_SHARED_DIR:PATH=//p' "$root/build/native/CMakeCache.txt" 2>/dev/null || true)
shared_dir=${shared_dir:-$root/../shared}
skipped=0
for log in "$root"/build/{native,win32,tsan}/Testing/Temporary/LastTest.log; do
    [ -f "$log" ] || continue
    n=$(grep -c 'no shared test data at ' "$log" || true)
    skipped=$((skipped + n))
done
if [ "$skipped" -gt 0 ] && [ ! -d "$shared_dir/testdata/paradox" ]; then
    echo "== shared-data tests skipped: $skipped (no shared sample tables at $shared_dir on this machine)"
elif [ "$skipped" -gt 0 ] && [ "${CI:-}" = true ]; then
    echo "== shared-data tests skipped: $skipped (a failure on CI: the tables are at $shared_dir)"
    status=1
else
    echo "== shared-data tests skipped: $skipped"
fi
exit $status
