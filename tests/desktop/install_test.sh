#!/bin/bash
# `cmake --install` into a scratch prefix puts exactly the expected files in
# place, and what they say holds together: the desktop entry validates, its
# program and icon are installed, the manual page is one.
# usage: install_test.sh BUILD_DIR EXPECTED_LIST
set -euo pipefail
build=$1
expected=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" || { cat "$tmp/log"; exit 1; }
(cd "$tmp/prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$tmp/installed"
LC_ALL=C sort "$expected" >"$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/installed"; then
    echo "FAIL: installed files differ from $expected (- expected, + installed)"
    exit 1
fi

# Both desktop entries: the window's and the station's.
for entry in tolv-update tolv-update-station; do
    desktop="$tmp/prefix/share/applications/$entry.desktop"
    desktop-file-validate "$desktop"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    icon_name=$(sed -n 's/^Icon=//p' "$desktop")
    [ -x "$tmp/prefix/bin/$exec_name" ] || { echo "FAIL: $entry: Exec=$exec_name is not an installed program"; exit 1; }
    for size in 16 24 32 48 64 128 256; do
        png="$tmp/prefix/share/icons/hicolor/${size}x${size}/apps/$icon_name.png"
        file -b "$png" | grep -q "PNG image data, $size x $size" || { echo "FAIL: $png: $(file -b "$png")"; exit 1; }
    done
done
grep -qx 'Name=Tolv_update station' "$tmp/prefix/share/applications/tolv-update-station.desktop" ||
    { echo "FAIL: the station's entry is not named 'Tolv_update station'"; exit 1; }
zcat "$tmp/prefix/share/man/man1/tolv-update.1.gz" | grep -q '^\.TH TOLV-UPDATE "1"' ||
    { echo "FAIL: tolv-update.1.gz is no manual page of section 1"; exit 1; }

# The station's unit: systemd finds nothing wrong in it. It names the
# installed program by its place under /usr, which this scratch prefix is
# not, so a copy that names the program installed here is what is checked.
unit="$tmp/prefix/lib/systemd/system/tolv-update-station.service"
grep -q '^ExecStart=/usr/bin/tolv-update station --ledger /var/lib/tolv-update/' "$unit" ||
    { echo "FAIL: the unit does not start /usr/bin/tolv-update station with its ledger in its state folder"; exit 1; }
grep -q '^StateDirectory=tolv-update$' "$unit" || { echo "FAIL: the unit has no StateDirectory=tolv-update"; exit 1; }
mkdir -p "$tmp/unit"
sed "s|/usr/bin/tolv-update|$tmp/prefix/bin/tolv-update|" "$unit" >"$tmp/unit/tolv-update-station.service"
systemd-analyze verify "$tmp/unit/tolv-update-station.service" || { echo "FAIL: systemd-analyze verify"; exit 1; }
echo "installed $(wc -l <"$tmp/installed") files; desktop entries valid; station unit verified"
