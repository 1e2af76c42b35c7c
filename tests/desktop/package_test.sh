#!/bin/bash
# The Debian package: the same files as an installation, under /usr, with
# dependencies on the Qt runtime taken from the programs themselves.
# usage: package_test.sh BUILD_DIR EXPECTED_LIST
set -euo pipefail
build=$1
expected=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
deb=$(ls "$tmp"/*.deb)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort >"$tmp/packaged"
sed 's|^|usr/|' "$expected" | LC_ALL=C sort >"$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/packaged"; then
    echo "FAIL: packaged files differ from $expected under usr/ (- expected, + packaged)"
    exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for need in libqt6widgets6 libqt6gui6 libqt6core6 libc6; do
    grep -q "$need" <<<"$depends" || { echo "FAIL: Depends lacks $need: $depends"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tolv-update ] || { echo "FAIL: package name"; exit 1; }
dpkg-deb -I "$deb" postinst >/dev/null || { echo "FAIL: no postinst"; exit 1; }
# Debian's own checks of a package find nothing to say, warnings included.
# (As root lintian says so on stderr; that tells nothing of the package.)
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1; then
    cat "$tmp/lintian"
    echo "FAIL: lintian"
    exit 1
fi
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $depends; lintian clean"
