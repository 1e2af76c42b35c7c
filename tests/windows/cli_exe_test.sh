#!/usr/bin/env bash
# tolv-update.exe as a script would run it, under wine64: the same lines and
# exit codes as on Linux, for the simulated devices and for Wine's own HID
# stack (which has no device of ours).
#
# usage: cli_exe_test.sh WINE_RUN PREFIX TOLV_UPDATE_EXE RECORDINGS_DIR
set -uo pipefail
wine_run="$1" prefix="$2" exe="$3" recordings="$4"

passed=0 failed=0
# check NAME WANT_EXIT WANT_STDOUT_TAIL WANT_STDERR_PART -- ARGS...
check() {
  local name="$1" want_rc="$2" want_out="$3" want_err="$4"
  shift 5
  local out err rc
  out="$("$wine_run" "$prefix" "$exe" "$@" 2>/tmp/cli_exe_err.$$)"
  rc=$?
  err="$(cat /tmp/cli_exe_err.$$)"
  rm -f /tmp/cli_exe_err.$$
  verdict "$name" "$rc" "$want_rc" "$out" "$want_out" "$err" "$want_err"
}

# verdict NAME EXIT WANT_EXIT STDOUT WANT_STDOUT_TAIL STDERR WANT_STDERR_PART
verdict() {
  local name="$1" rc="$2" want_rc="$3" out="$4" want_out="$5" err="$6" want_err="$7"
  # A Windows console program ends its lines with CR LF.
  out="${out//$'\r'/}"
  err="${err//$'\r'/}"
  local ok=1
  [ "$rc" = "$want_rc" ] || ok=0
  if [ -n "$want_out" ] && [ "${out: -${#want_out}}" != "$want_out" ]; then ok=0; fi
  if [ -n "$want_err" ] && [[ "$err" != *"$want_err"* ]]; then ok=0; fi
  if [ $ok = 1 ]; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name (exit $rc, wanted $want_rc)"
    echo "  stdout: $(printf '%s' "$out" | tail -n 4 | sed 's/$/⏎/' | tr -d '\n')"
    echo "  wanted: $(printf '%s' "$want_out" | sed 's/$/⏎/' | tr -d '\n')"
    echo "  stderr: $(printf '%s' "$err" | tail -n 4 | tr '\n' '|')"
    [ -n "$want_err" ] && echo "  wanted on stderr: $want_err"
  fi
}

nl=$'\n'
check "status, ready" 0 "Device Connected - FW Version:  1.37${nl}FW ready to update" "" -- \
  status --simulate 'rel=0x0137'
check "status, kind 2 up to date" 0 "Device Connected - FW Version:  2.05${nl}FW up to date" "" -- \
  status --simulate 'pid=0x1001,class=none,rel=0x0205'
check "status, nothing plugged in" 3 "Device Not Found${nl}Waiting..." "" -- status --simulate 'at=100000'
check "list" 0 "sim:1  f055:1023  release 0x0140  usage 0x0000  location port:1  serial -  accepted" "" -- \
  list --simulate 'pid=0x1003;rel=0x0140'
check "update, kind 2" 0 "Device Connected - FW Version:  2.05${nl}FW up to date" "" -- \
  update --simulate 'pid=0x1001,class=none,rel=0x0203,block=35,reboot=200'
check "update, a refused Set" 1 "" "error: Programming failure, Device reports 32 error" -- \
  update --simulate 'setfail=5'
check "update, already current" 2 "" "" -- update --simulate 'rel=0x0144'
two='pid=0x1001,class=none,rel=0x0203,block=35,reboot=200;pid=0x1002,class=none,rel=0x0203,block=35,reboot=200'
check "update --all, two at once" 0 "port:0  2.03    2.05   updated${nl}port:1  2.03    2.05   updated" "" -- \
  update --all --quiet --simulate "$two"
check "bad scenario" 64 "" "unknown key 'pdi'" -- status --simulate 'pdi=1'
check "unknown command" 64 "" "" -- frobnicate
# Wine's own HID stack: its virtual mouse and keyboard, none of them ours.
check "status, Wine's devices" 3 "Device Not Found${nl}Waiting..." "" -- status
check "list, Wine's devices" 0 "other vendor/product" "" -- list

# Recordings are data: one made on Linux replays here, and one made here
# names Windows and replays too (Wine's Z: drive is the host's root).
check "replay of a kind-2 update recorded on Linux" 0 "Device Connected - FW Version:  2.05${nl}FW up to date" "" -- \
  update --replay "Z:$recordings/kind2-update.jsonl" --replay-fast
made_here=/tmp/cli_exe_recording.$$.jsonl
check "update, recorded" 0 "Device Connected - FW Version:  2.05${nl}FW up to date" "" -- \
  update --simulate 'pid=0x1001,class=none,rel=0x0203,reboot=200' --record "Z:$made_here"
verdict "the recording names Windows and masks the paths" 0 0 "$(head -n 1 "$made_here")" '"system":"windows","version":1}' \
  "$(grep -c 'sim:' "$made_here")" "0"
check "replay of it" 0 "Device Connected - FW Version:  2.05${nl}FW up to date" "" -- \
  update --replay "Z:$made_here" --replay-fast
rm -f "$made_here"
check "no recording" 64 "" "recordings.txt: line 1: not JSON" -- \
  update --replay "Z:$recordings/recordings.txt" --replay-fast

# When stdout goes away. A reader that closed the pipe after the first line
# took what it wanted: the update runs to its end with its own exit code and
# a note on stderr. Output that could not be written at all is a lost
# result: exit 1.
piped_err=/tmp/cli_exe_piped_err.$$
"$wine_run" "$prefix" "$exe" update --simulate 'rel=0x0137,reboot=200' 2>"$piped_err" | head -n 1 >/dev/null
rc=${PIPESTATUS[0]}
verdict "update | head -n 1" "$rc" 0 "" "" "$(cat "$piped_err")" \
  "tolv-update: the output was cut short: its reader closed the pipe; the command ran to its end"
"$wine_run" "$prefix" "$exe" status --json --simulate 'rel=0x0137' 2>"$piped_err" >/dev/full
verdict "status --json > /dev/full" "$?" 1 "" "" "$(cat "$piped_err")" \
  "error: the output could not be written: No space left on device (the command itself ended with exit code 0)"
rm -f "$piped_err"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
