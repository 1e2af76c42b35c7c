#!/usr/bin/env bash
# Checks a built Windows program with objdump: the PE format of its
# architecture, and that it imports from the system's own DLLs only (the C++
# runtime and winpthread are linked in). Prints its size and its imports.
#
# usage: check_pe_imports.sh OBJDUMP EXE FORMAT   (FORMAT: pei-x86-64 or pei-i386)
set -euo pipefail
objdump="$1" exe="$2" format="$3"

# What Windows itself carries; anything else would have to ship beside us.
allowed='^(kernel32|user32|gdi32|comctl32|comdlg32|shell32|advapi32|ole32|oleaut32|setupapi|hid|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'

[ -f "$exe" ] || { echo "FAIL: $exe was not built"; exit 1; }
dump=$("$objdump" -p "$exe")
actual_format=$(awk '/file format/ { print $NF; exit }' <<<"$dump")
if [ "$actual_format" != "$format" ]; then
  echo "FAIL: $exe is $actual_format, expected $format"
  exit 1
fi
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || { echo "FAIL: $exe is not a GUI program"; exit 1; }

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
[ -n "$dlls" ] || { echo "FAIL: no imports found in $exe"; exit 1; }
status=0
for dll in $dlls; do
  if [[ ! "$dll" =~ $allowed ]]; then
    echo "FAIL: $exe imports $dll, which is not a system DLL"
    status=1
  fi
done
echo "$(basename "$exe"): $format, $(stat -c %s "$exe") bytes; imports: $(echo $dlls)"
exit $status
