#!/bin/bash
# The window programs' command lines: every bad argument is a clear error and
# exit 64, given before any window (no display is offered here, so a program
# that got as far as Qt would die differently).
# usage: programs_args_test.sh BIN_DIR
set -uo pipefail
bin=$1
failures=0
# program | arguments (one per line after the program) | exit code | text on stderr or stdout
check() {
    local want_code=$1 want_text=$2 program=$3
    shift 3
    local out code
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$bin/$program" "$@" 2>&1)
    code=$?
    if [ "$code" != "$want_code" ] || ! grep -qF -- "$want_text" <<<"$out"; then
        echo "FAIL: $program $* -> exit $code, output: $out (wanted exit $want_code and '$want_text')"
        failures=$((failures + 1))
    fi
}
check 64 "Tolv_update_demo: bad scenario: device 1: unknown key 'bogus'" Tolv_update_demo --simulate bogus=1
check 64 "Tolv_update_demo: bad scenario: device 2:" Tolv_update_demo --simulate=';pid=zz'
check 64 "--simulate needs a SPEC" Tolv_update_demo --simulate
check 64 "--simulate given twice" Tolv_update_demo --simulate at=1 --simulate at=2
check 64 "unknown argument '-platform'" Tolv_update_demo -platform offscreen
check 64 "unknown argument '--simulate'" Tolv_update --simulate at=1
check 64 "unknown argument 'extra'" Tolv_update extra
check 0 "usage: Tolv_update_demo [--simulate SPEC]" Tolv_update_demo --help
check 0 "usage: Tolv_update" Tolv_update --help
check 0 "Tolv_update 1.0" Tolv_update --version
# The station's window takes the command line's station options.
check 64 "Tolv_station_demo: bad scenario: device 1: unknown key 'bogus'" Tolv_station_demo --simulate bogus=1
check 64 "--jobs must be a whole number from 1 to 1000, got 'two'" Tolv_station --jobs two
check 64 "--jobs must be a whole number from 1 to 1000, got '0'" Tolv_station --jobs 0
check 64 "--reboot-timeout must be a number of seconds from 0 to 86400, got '-1'" Tolv_station --reboot-timeout -1
check 64 "--port needs a location" Tolv_station --port=
check 64 "--ledger needs a value" Tolv_station_demo --ledger
check 64 "unknown argument: --simulate" Tolv_station --simulate at=1
check 64 "unknown argument: extra" Tolv_station extra
check 1 "cannot keep the ledger /nonexistent-folder/l.jsonl" Tolv_station_demo --ledger /nonexistent-folder/l.jsonl
check 0 "usage: Tolv_station_demo [--simulate SPEC] [--ledger FILE]" Tolv_station_demo --help
check 0 "Tolv_station 1.0" Tolv_station --version
# Its settings file: a bad value names the file; the command line wins.
settings=$(mktemp -d)
mkdir -p "$settings/tolv-update"
printf '[General]\njobs=many\n' >"$settings/tolv-update/station.ini"
XDG_CONFIG_HOME=$settings check 64 "$settings/tolv-update/station.ini: jobs must be a whole number from 1 to 1000, got 'many'" Tolv_station
printf '[General]\ncolour=red\n' >"$settings/tolv-update/station.ini"
XDG_CONFIG_HOME=$settings check 64 "station.ini: unknown setting 'colour'" Tolv_station
printf '[General]\nledger=/nonexistent-folder/a.jsonl\n' >"$settings/tolv-update/station.ini"
XDG_CONFIG_HOME=$settings check 1 "cannot keep the ledger /nonexistent-folder/a.jsonl" Tolv_station_demo
XDG_CONFIG_HOME=$settings check 1 "cannot keep the ledger /nonexistent-folder/b.jsonl" Tolv_station_demo --ledger /nonexistent-folder/b.jsonl
rm -rf "$settings"
# Without a display (and no platform chosen) each window says what it needs,
# exit 1, before Qt would abort with its own advice to reinstall; the station
# has not created its ledger by then. --help and --version need no display.
# program | exit code | text wanted | arguments
no_display=$(mktemp -d)
while IFS='|' read -r program want_code want_text args; do
    # shellcheck disable=SC2086  # the arguments are words
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/$program" $args 2>&1)
    code=$?
    if [ "$code" != "$want_code" ] || ! grep -qF -- "$want_text" <<<"$out" || grep -q "Reinstalling" <<<"$out"; then
        echo "FAIL: without a display: $program $args -> exit $code, output: $out (wanted exit $want_code and '$want_text')"
        failures=$((failures + 1))
    fi
done <<EOF_CASES
Tolv_update|1|Tolv_update: this window needs a display|
Tolv_update_demo|1|QT_QPA_PLATFORM=offscreen|--simulate at=1
Tolv_station|1|Tolv_station: this window needs a display|--ledger $no_display/station.jsonl
Tolv_station_demo|1|DISPLAY or WAYLAND_DISPLAY|--ledger $no_display/demo.jsonl
Tolv_update_demo|64|bad scenario|--simulate bogus=1
Tolv_station|0|usage: Tolv_station|--help
Tolv_update|0|Tolv_update 1.0|--version
EOF_CASES
if [ -n "$(ls -A "$no_display")" ]; then
    echo "FAIL: without a display the station left files behind: $(ls -A "$no_display")"
    failures=$((failures + 1))
fi
rm -rf "$no_display"
# An empty variable is no display either; an empty QT_QPA_PLATFORM is no choice.
out=$(env -u WAYLAND_DISPLAY DISPLAY= QT_QPA_PLATFORM= "$bin/Tolv_update" 2>&1)
code=$?
if [ "$code" != 1 ] || ! grep -qF "needs a display" <<<"$out"; then
    echo "FAIL: with DISPLAY and QT_QPA_PLATFORM empty: exit $code, output: $out"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all command lines answered as expected"
exit "$failures"
