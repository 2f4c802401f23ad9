#!/bin/bash
# Builds the native tests with ThreadSanitizer (build/tsan, PDXKEEP_TSAN)
# and runs them: the pack's writing thread, its key-index and lookup
# threads and the engine's flush and read-back threads, through every test
# that reaches them.  Exit status 0 only when every test passed and no
# process wrote a report.  Nothing is suppressed.
#
# Left out: PackTable.KilledAtEveryStepRecoversToOriginalOrPacked and
# Repair.KilledAtEveryStepRecoversToTheOriginalOrTheRepairedTable.  Their
# children end in the middle of a pack or repair with _exit (os::Fault::kill, a
# crash on purpose), and ThreadSanitizer reports the threads that this
# leaves unjoined; the code they run before the kill is run to its end,
# with every failure injected, by the tests that stay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/tsan"
cmake -S "$root" -B "$build" -G Ninja -DPDXKEEP_TSAN=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# halt_on_error: a report ends its process with status 66, so that a race
# in a test's own child process fails the test too.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
      -E '^(PackTable\.KilledAtEveryStepRecoversToOriginalOrPacked|Repair\.KilledAtEveryStepRecoversToTheOriginalOrTheRepairedTable)$' || status=1
log="$build/Testing/Temporary/LastTest.log"
if reports=$(grep -c 'WARNING: ThreadSanitizer' "$log"); then
    echo "ThreadSanitizer: $reports reports (see $log)"
    status=1
fi
exit $status
