#!/usr/bin/env bash
# Which HID interfaces the Windows programs open, read from Wine's relay trace
# of their calls to CreateFileW: `status`, `list` and the waiting window's
# searches must open none of Wine's own mouse and keyboard (their paths name
# vendor 845e), and every open of a HID path must carry the search's own
# arguments (read and write, shared read and write, an existing file,
# overlapped, so that a read can be woken). The trace also counts the
# searches (SetupDiGetClassDevsW), so a run that searched nothing cannot
# pass for one that opened nothing; a
# test program's open of a HID path shows that the trace sees our opens.
#
# usage: relay_opens_test.sh WINE_RUN PREFIX WITH_XVFB TOLV_UPDATE_EXE TOLV_UPDATE_WINDOW_EXE WINHID_TESTS_EXE
set -uo pipefail
wine_run="$1" prefix="$2" with_xvfb="$3" cli="$4" window="$5" winhid_tests="$6"

stop_wine() { "$wine_run" "$prefix" --stop-server; }
work=$(mktemp -d)
trap 'stop_wine; rm -rf "$work"' EXIT

# Only these calls are traced: the whole relay of a program is megabytes.
"$wine_run" "$prefix" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude \
  /d 'kernel32.CreateFileW;kernelbase.CreateFileW;setupapi.SetupDiGetClassDevsW' /f >/dev/null 2>&1
stop_wine

search_line='Call [A-Za-z0-9]*\.SetupDiGetClassDevsW(.*,0*12) ret='
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# check NAME TRACE MIN_SEARCHES [WANT_OPEN_PART]: the trace's HID opens.
check() {
  local name="$1" trace="$2" min_searches="$3" want_open="${4:-}"
  local searches opens was_failed=$failed
  failed=0
  # Wine's own services list devices too, by enumerator; a search asks for
  # the present interfaces of a class (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
  searches=$(grep -c "$search_line" "$trace")
  # A relay line: Call KERNEL32.CreateFileW(0000000000c9a670 L"\\\\?\\hid#...",access,share,sa,disposition,flags,template)
  opens=$(grep -i 'Call [A-Za-z0-9]*\.CreateFileW([0-9a-f]* L"\\\\\\\\?\\\\hid#' "$trace")
  if [ "$searches" -lt "$min_searches" ]; then
    fail "$name: $searches searches in the trace, wanted at least $min_searches"
    [ "$was_failed" = 0 ] || failed=1
    return
  fi
  if grep -qi 'vid_845e' <<<"$opens"; then
    fail "$name: opened Wine's own devices:"
    grep -i 'vid_845e' <<<"$opens" | head -n 4
  fi
  local shown=0
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    # The arguments after the path; a DWORD may come with stale upper bits
    # of its 64-bit register, so only the low 32 bits count.
    local args
    args=$(sed 's/.*",\([^)]*\)).*/\1/' <<<"$line" | tr ',' '\n' | sed 's/.*\(........\)$/\1/; s/^0*\(.\)/\1/' | tr '\n' ',')
    if [ "$args" != "c0000000,3,0,3,40000000,0," ]; then
      failed=1
      shown=$((shown + 1))
      [ "$shown" -gt 4 ] || echo "FAILED: $name: an open of a HID path with other arguments ($args): $line"
    fi
  done <<<"$opens"
  if [ -n "$want_open" ] && ! grep -qi "$want_open" <<<"$opens"; then
    fail "$name: the trace shows no open of $want_open"
  fi
  [ "$failed" = 1 ] || echo "ok: $name ($searches searches, $(grep -c . <<<"$opens") HID opens)"
  [ "$was_failed" = 0 ] || failed=1
}

# The control: the backend's own open of a HID path, seen in the trace.
WINEDEBUG=+relay "$wine_run" "$prefix" "$winhid_tests" --gtest_filter=WinHidHandles.NothingWorksOnAFailedOpen \
  >/dev/null 2>"$work/control.trace"
check "a test program's open of a HID path" "$work/control.trace" 0 'vid_f055&pid_1023#nothing-here'

WINEDEBUG=+relay "$wine_run" "$prefix" "$cli" status >/dev/null 2>"$work/status.trace"
check "tolv-update status" "$work/status.trace" 1
WINEDEBUG=+relay "$wine_run" "$prefix" "$cli" status --wait 1 >/dev/null 2>"$work/wait.trace"
check "tolv-update status --wait 1" "$work/wait.trace" 5
WINEDEBUG=+relay "$wine_run" "$prefix" "$cli" list >/dev/null 2>"$work/list.trace"
check "tolv-update list" "$work/list.trace" 1

# The window searches every 100 ms while no device is there: it runs until
# the trace holds 30 of its searches (its start under Wine takes seconds),
# then Wine is stopped under it. In a fresh prefix the first window may end
# by itself while Wine sets its desktop up; it is started again (three
# times at most), each start traced.
: >"$work/window.trace"
for start in 1 2 3; do
  WINEDEBUG=+relay "$with_xvfb" timeout -s KILL 120 "$wine_run" "$prefix" "$window" >/dev/null \
    2>>"$work/window.trace" &
  runner=$!
  for _ in $(seq 1 200); do
    [ "$(grep -c "$search_line" "$work/window.trace" 2>/dev/null)" -ge 30 ] && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.5
  done
  stop_wine
  wait "$runner"
  [ "$(grep -c "$search_line" "$work/window.trace")" -ge 30 ] && break
  echo "the window ended before 30 searches (start $start)"
done
check "the waiting window" "$work/window.trace" 30

[ "$failed" = 0 ]
