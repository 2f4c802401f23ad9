#!/bin/bash
# Sets up the machine, builds both trees and runs every test: the native
# unit tests, the same built with ThreadSanitizer (scripts/tsan.sh, about
# three minutes), then the Windows tests under Wine.  Exit status 0 only
# when all passed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

status=0
echo "== native tests"
ctest --test-dir "$root/build/native" --output-on-failure -j "$(nproc)" || status=1

echo "== native tests under ThreadSanitizer"
bash "$root/scripts/tsan.sh" || status=1

echo "== Windows tests (Wine)"
. "$root/scripts/wine-env.sh"
PDXKEEP_XVFB=1 wine_env_start "$root/build/win32/wineprefix"
trap wine_env_stop EXIT
ctest --test-dir "$root/build/win32" --output-on-failure -j "$(nproc)" || status=1
exit $status
