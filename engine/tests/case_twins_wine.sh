#!/bin/bash
# The copy of case twins into a folder where case does not count, under
# Wine: a Windows program cannot make two names that differ only in case
# (Wine finds the one for the other), so the source folder is made here,
# from the Linux side, and handed to the test as PDXKEEP_TWIN_SOURCE.
# Usage: case_twins_wine.sh ENGINE_TESTS.EXE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
for base in A a Клиенты клиенты; do
    ext=DB; [ "$base" = a ] || [ "$base" = клиенты ] && ext=db
    { printf 'header of %s' "$base"; head -c 3000 /dev/zero | tr '\0' "${base:0:1}" 2>/dev/null || true; } > "$dir/$base.$ext"
    printf 'index of %s' "$base" > "$dir/$base.PX"
done
export PDXKEEP_TWIN_SOURCE="Z:${dir//\//\\}"
"$here/../../tests/wine/wine-run.sh" "$1" --gtest_filter=CopyTable.CaseTwinsIntoAFolderWhereCaseDoesNotCount
