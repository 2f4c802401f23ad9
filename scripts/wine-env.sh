# Sourced by test.sh and demo.sh: a Wine prefix of our own, a virtual X
# server and a persistent wineserver, all stopped again by wine_env_stop.
# Usage:  . scripts/wine-env.sh; wine_env_start PREFIX; ...; wine_env_stop
XVFB_PID=""
WINESERVER_STARTED=""

wine_env_start() {
    export WINEPREFIX="$1"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
    if [ -z "${DISPLAY:-}" ] || [ "${PDXKEEP_XVFB:-}" = 1 ]; then
        local n
        for n in $(seq 90 140); do
            [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
            Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
            XVFB_PID=$!
            export DISPLAY=":$n"
            break
        done
        local i
        for i in $(seq 1 50); do
            [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break
            sleep 0.1
        done
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        WINEARCH=win32 wineboot -i >/dev/null 2>&1 || true
    fi
    # One server for the whole run, so that parallel tests share one prefix
    # without each paying for a start-up.
    wineserver -p >/dev/null 2>&1 && WINESERVER_STARTED=1
    # Start Wine's background services now, with their output going nowhere:
    # a service started by the first test program would inherit that
    # program's stdout and keep ctest waiting for the pipe to close.
    wine wineboot </dev/null >/dev/null 2>&1 || true
    return 0
}

wine_env_stop() {
    if [ -n "$WINESERVER_STARTED" ]; then wineserver -k >/dev/null 2>&1 || true; fi
    if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    XVFB_PID=""; WINESERVER_STARTED=""
}
