#!/usr/bin/env bash
# Runs a command on a virtual X display of its own.
#
# Xvfb picks a free display number itself (-displayfd) and names it only
# once it accepts connections, so two of these started at the same moment,
# a stale lock in /tmp or a display left by another program on this host
# cannot hand the command a display that is not there (xvfb-run -a guesses
# the number from lock files and runs the command even when its server
# failed to start).
#
# usage: with_xvfb.sh COMMAND [ARG...]
# TOLV_XVFB_SCREEN sets the screen (WIDTHxHEIGHTxDEPTH, default 1024x768x24).
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 "${TOLV_XVFB_SCREEN:-1024x768x24}" -nolisten tcp \
     3>"$work/displayfd" 2>"$work/server.log" &
server_pid=$!

display=""
# The read ends with the number, or with nothing when the server exits
# without one; the timeout only guards a server that neither starts nor dies.
read -r -t 30 display <"$work/displayfd" || true
if [ -z "$display" ] || ! kill -0 "$server_pid" 2>/dev/null; then
  echo "error: the virtual X server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

DISPLAY=":$display" "$@"
