#!/usr/bin/env bash
# The layers point down only: app/ > session/ > ui/ > update/ > device/. A file may
# include its own layer and those below it, never one above; shared code
# includes no platform folder (CMake picks those). Prints every include that
# breaks the rule and fails on any.
set -u
root="${1:?usage: layers_test.sh SOURCE_DIR}"
cd "$root" || exit 1

rank() {
  case "$1" in
    device) echo 0 ;; update) echo 1 ;; ui) echo 2 ;; session) echo 3 ;; app) echo 4 ;; *) echo -1 ;;
  esac
}
platform_folder() {  # the platform a path belongs to (by its folder or its name), or nothing
  case "$1" in
    */linux/*|*/qt/*|*_linux.*|*_posix.*) echo linux ;;
    */windows/*|*/win32/*|*_windows.*) echo windows ;;
    */simulated/*) echo simulated ;;
  esac
}

bad=0
while IFS= read -r file; do
  layer="${file%%/*}"
  own=$(rank "$layer")
  own_platform=$(platform_folder "$file")
  while IFS= read -r included; do
    target="${included%%/*}"
    theirs=$(rank "$target")
    [ "$theirs" -ge 0 ] || continue
    if [ "$theirs" -gt "$own" ]; then
      echo "upward: $file includes $included"; bad=1
    fi
    target_platform=$(platform_folder "$included")
    if [ -n "$target_platform" ] && [ -z "$own_platform" ] && [ "$target_platform" != simulated ]; then
      echo "platform: shared $file includes $included"; bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  # The window hosts only draw and schedule: they reach no HID backend. The
  # texts every Windows piece exchanges with the system are a unit of their
  # own for that reason.
  case "$file" in
    ui/*)
      while IFS= read -r included; do
        case "$included" in
          device/windows/win_text.h) ;;
          device/windows/*|device/linux/*) echo "backend: $file includes $included"; bad=1 ;;
        esac
      done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
      ;;
  esac
  # Within the command line, the front door uses the commands, not the other
  # way round.
  case "$file" in
    app/cli/cli.*|app/cli/main.cpp) ;;
    app/cli/*) grep -q '^#include "app/cli/cli.h"' "$file" && { echo "upward: $file includes app/cli/cli.h"; bad=1; } ;;
  esac
done < <(find device update ui session app -name '*.cpp' -o -name '*.h' | sort)

# The front ends (the command line, the windows' programs, a station) go
# through the device session, never around it to the window's logic, and
# the session knows none of them. What a front end shows comes from the
# session's events and the window's published state: only the window's own
# logic and hosts (and the tests of the window) name its controls.
while IFS= read -r file; do
  if grep -q '^#include "ui/main_dialog.h"' "$file"; then
    echo "front end: $file includes ui/main_dialog.h (go through session/device_session.h)"; bad=1
  fi
done < <(find app/cli -name '*.cpp' -o -name '*.h' | sort)
while IFS= read -r hit; do
  echo "control ID outside the window: $hit"; bad=1
done < <(grep -rn 'IDC_[A-Z_]*' session app bench fuzz --include='*.cpp' --include='*.h' 2>/dev/null |
         grep -v 'IDC_ARROW')  # the system's arrow cursor, not a control

[ "$bad" = 0 ] && echo "layers: every include points down"
exit "$bad"
