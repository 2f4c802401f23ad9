#!/bin/bash
# Sets up the machine, builds, and opens pdxkeep.exe under Wine on a small
# demo catalogue: three STANDARD aliases over folders of Paradox tables and
# one alias of another type, which the dialog does not offer.
#
#   bash scripts/demo.sh                    open the dialog on $DISPLAY (or,
#                                           without one, under a virtual X
#                                           server: screenshot, then close)
#   bash scripts/demo.sh --screenshot FILE  under a virtual X server, in a Wine
#                                           desktop: save a screenshot of the
#                                           running dialog as FILE, then close
#
# Everything it makes lives under build/demo/ (tables, catalogue, Wine prefix).
# The catalogue goes to pdxkeep through PDXKEEP_ALIASES.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

screenshot=""
if [ "${1:-}" = "--screenshot" ]; then
    screenshot="$(realpath -m "${2:?--screenshot needs a file name}")"
fi

# PDXKEEP_DEMO_NO_BUILD=1 PDXKEEP_EXE=... runs an executable built elsewhere.
if [ "${PDXKEEP_DEMO_NO_BUILD:-}" != 1 ]; then
    bash "$root/scripts/setup.sh"
    bash "$root/scripts/build.sh"
fi

exe="${PDXKEEP_EXE:-$root/build/win32/app/pdxkeep.exe}"
demo="$root/build/demo"
data="$demo/data"
rm -rf "$data" "$demo/backup"
mkdir -p "$data/sales" "$data/stock" "$data/archive"

# The tables: SALES from the project's own writer (pdx_make_demo, native
# build), STOCK and ARCHIVE copied with their families from the shared
# sample tables; whichever is missing, the other fills in.
maker="${PDXKEEP_MAKE_DEMO:-$root/build/native/tests/support/pdx_make_demo}"
samples="${PDXKEEP_SHARED_DIR:-$root/../shared}/testdata/paradox"
have_tables() { compgen -G "$1/*.[dD][bB]" >/dev/null; }
make_tables() { [ -x "$maker" ] && "$maker" "$1" >/dev/null 2>&1 || true; }
copy_family() {   # copy_family TABLE.db DESTINATION: the table and its family
    local dir base
    dir="$(dirname "$1")"; base="$(basename "$1")"; base="${base%.*}"
    [ -f "$1" ] || return 0
    find "$dir" -maxdepth 1 -type f -iname "$base.*" ! -iname '*.lck' -exec cp {} "$2/" \;
    chmod -R u+w "$2"   # the samples are read-only; the demo packs its copies
}
copy_samples() {
    [ -d "$samples" ] || return 0
    case "$1" in
    sales)
        copy_family "$samples/leonhad_paradoxdriver/src/test/resources/db/CUSTOMER.DB" "$data/sales"
        copy_family "$samples/celebithil_Rparadox/inst/extdata/biolife.db" "$data/sales" ;;
    stock)
        copy_family "$samples/leonhad_paradoxdriver/src/test/resources/db/CONTACTS.DB" "$data/stock"
        copy_family "$samples/leonhad_paradoxdriver/src/test/resources/db/HERCULES.DB" "$data/stock" ;;
    archive)
        copy_family "$samples/celebithil_Rparadox/inst/extdata/mushrooms.db" "$data/archive" ;;
    esac
}
make_tables "$data/sales"
have_tables "$data/sales" || copy_samples sales
for alias in stock archive; do
    copy_samples "$alias"
    have_tables "$data/$alias" || make_tables "$data/$alias"
done
have_tables "$data/sales" || echo "demo: no tables made or found; the aliases are empty" >&2

# The catalogue, in the ANSI code page, with Windows paths (Wine's Z: drive).
winpath() { echo "Z:${1//\//\\}"; }
catalogue="$demo/aliases.ini"
{
    echo "; pdxkeep demo catalogue"
    echo "[SALES]";     echo "TYPE=STANDARD"; echo "PATH=$(winpath "$data/sales")"
    echo "[STOCK]";     echo "TYPE=STANDARD"; echo "PATH=$(winpath "$data/stock")"
    echo "[ARCHIVE]";   echo "TYPE=STANDARD"; echo "PATH=$(winpath "$data/archive")"
    echo "[REPORTS]";   echo "TYPE=ODBC";     echo "PATH=$(winpath "$data")"
} | sed 's/$/\r/' > "$catalogue"
export PDXKEEP_ALIASES="$(winpath "$catalogue")"

. "$root/scripts/wine-env.sh"
# Wine draws the caption buttons with its Marlett font, which Debian's
# fonts-wine puts where this Wine does not look; the prefix's Fonts
# folder is always searched.
add_caption_font() {
    if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
        mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
        cp -n /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" || true
    fi
}
if [ -z "$screenshot" ] && [ -n "${DISPLAY:-}" ]; then
    wine_env_start "$demo/wineprefix"
    trap wine_env_stop EXIT
    add_caption_font
    echo "demo: catalogue $catalogue; close the dialog to end"
    wine "$exe" SALES "$(winpath "$demo/backup")" || true
    exit 0
fi

# No display, or a screenshot asked for: a virtual X server and a Wine
# desktop, which draws the window captions itself.
[ -n "$screenshot" ] || screenshot="$demo/dialog.png"
PDXKEEP_XVFB=1 wine_env_start "$demo/wineprefix"
trap wine_env_stop EXIT
add_caption_font
wine explorer /desktop=pdxkeep,420x300 "$exe" SALES "$(winpath "$demo/backup")" \
    </dev/null >/dev/null 2>&1 &
shot_pid=$!
for _ in $(seq 1 60); do
    xwininfo -root -tree 2>/dev/null | grep -q 'pdxkeep' && break
    sleep 0.5
done
sleep 4   # let the dialog draw inside the desktop
geometry="$(xwininfo -root -tree 2>/dev/null | grep -m1 'pdxkeep' | grep -o '[0-9]*x[0-9]*+[0-9]*+[0-9]*' | head -1)"
mkdir -p "$(dirname "$screenshot")"
if [ -n "$geometry" ]; then
    size="${geometry%%+*}"
    import -window root -crop "$size+0+0" +repage "$screenshot"
else
    import -window root "$screenshot"
fi
echo "demo: screenshot $screenshot"
kill "$shot_pid" 2>/dev/null || true
