#!/bin/bash
# The demo on a real X server: a visible top-level window titled
# "Tolv_update" appears, and Esc ends the program with exit 0. The time the
# window took is printed; the check only gives up after 20 s, so a busy
# machine cannot fail it.
# usage: xvfb_window_test.sh PROGRAM
set -uo pipefail
program=$1
exec "$(dirname "$0")/../support/with_xvfb.sh" bash -c '
    program=$1
    log=$(mktemp)
    start=$(date +%s%N)
    "$program" 2>"$log" &
    pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f $log" EXIT
    ms() { echo $(( ($(date +%s%N) - start) / 1000000 )); }
    while true; do
        window=$(xdotool search --onlyvisible --name "^Tolv_update\$" 2>/dev/null | head -1)
        [ -n "$window" ] && break
        if ! kill -0 $pid 2>/dev/null; then echo "FAIL: $program ended without a window:"; cat "$log"; exit 1; fi
        if [ "$(ms)" -gt 20000 ]; then echo "FAIL: no window after 20 s"; exit 1; fi
        sleep 0.05
    done
    echo "window \"Tolv_update\" shown $(ms) ms after the start"

    xdotool windowfocus --sync "$window" key Escape
    for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
    if kill -0 $pid 2>/dev/null; then echo "FAIL: still running 10 s after Esc"; exit 1; fi
    wait $pid
    code=$?
    [ $code -eq 0 ] || { echo "FAIL: exit $code after Esc:"; cat "$log"; exit 1; }
    echo "Esc ended it with exit 0"' bash "$program"
