#!/bin/bash
# The demo opens its window on a real X server: a visible top-level window
# titled "Tolv_update" appears. The time it took is printed; the check only
# gives up after 20 s, so a busy machine cannot fail it.
# usage: xvfb_window_test.sh PROGRAM
set -uo pipefail
program=$1
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    program=$1
    start=$(date +%s%N)
    "$program" 2>"${TMPDIR:-/tmp}/tolv-xvfb-$$.log" &
    pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f ${TMPDIR:-/tmp}/tolv-xvfb-$$.log" EXIT
    while true; do
        if xdotool search --onlyvisible --name "^Tolv_update\$" >/dev/null 2>&1; then
            echo "window \"Tolv_update\" shown $(( ($(date +%s%N) - start) / 1000000 )) ms after the start"
            exit 0
        fi
        if ! kill -0 $pid 2>/dev/null; then
            echo "FAIL: $program ended without a window:"; cat "${TMPDIR:-/tmp}/tolv-xvfb-$$.log"; exit 1
        fi
        if [ $(( $(date +%s%N) - start )) -gt 20000000000 ]; then
            echo "FAIL: no window after 20 s"; exit 1
        fi
        sleep 0.05
    done' bash "$program"
