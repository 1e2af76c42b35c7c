#!/usr/bin/env bash
# Runs the window tests under Wine on a virtual X display (Wine's X11 driver
# needs one), in a Wine prefix of their own so that no other test's Wine
# processes share the display, then turns the screenshots into PNGs.
#
# usage: run_gui_tests.sh WINE_RUN PREFIX TEST_EXE BINDIR SHOTDIR SHOT_PREFIX
# The screenshots named SHOT_PREFIX* are this run's: the old ones go first.
# Other runs keep theirs in the same folder.
set -euo pipefail
wine_run="$1" prefix="$2" test_exe="$3" bin_dir="$4" shot_dir="$5" shot_prefix="$6"

stop_wine() { "$wine_run" "$prefix" --stop-server; }

mkdir -p "$shot_dir"
rm -f "$shot_dir/$shot_prefix"*
# Without a window manager on the display, Wine draws the windows' frames
# and captions itself.
"$wine_run" "$prefix" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
stop_wine
trap stop_wine EXIT

status=0
"$(dirname "$0")/../support/with_xvfb.sh" "$wine_run" "$prefix" "$test_exe" "$bin_dir" "$shot_dir" || status=$?

for bmp in "$shot_dir/$shot_prefix"*.bmp; do
  [ -e "$bmp" ] || continue
  convert "$bmp" "${bmp%.bmp}.png" && rm -f "$bmp"
done
exit $status
