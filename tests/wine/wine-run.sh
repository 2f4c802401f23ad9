#!/bin/bash
# Runs a Windows program under Wine for the tests (CMake's cross-compiling
# emulator).  scripts/test.sh creates the prefix and starts the X server and
# a persistent wineserver once, then exports WINEPREFIX and DISPLAY; run on
# its own, this falls back to a prefix in the build folder.
export WINEPREFIX="${WINEPREFIX:-$PWD/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Wine takes the ANSI code page (1251) and the Cyrillic fonts from the locale.
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
exec wine "$@"
