#!/usr/bin/env bash
# Makes the recordings in tests/recordings from the list there: each command
# runs on the simulated devices with --record, and what it printed on stdout
# and its exit code are kept beside the recording, for the replay to match.
#   tests/replay/make_recordings.sh build/linux/bin/tolv-update [NAME...]
set -euo pipefail
tool="${1:?usage: make_recordings.sh TOLV_UPDATE [NAME...]}"
shift
dir="$(cd "$(dirname "$0")/../recordings" && pwd)"
while IFS='|' read -r name command scenario more; do
  case "$name" in ''|'#'*) continue ;; esac
  # Made by the kernel test (tools/kernel-rig), not here.
  [ "$scenario" = rig ] && continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  # shellcheck disable=SC2086  # the command and options are words
  set +e
  "$tool" $command --simulate "$scenario" $more --record "$dir/$name.jsonl" --record-plain >"$dir/$name.stdout"
  code=$?
  set -e
  echo "$code" >"$dir/$name.exit"
  echo "$name: exit $code, $(wc -l <"$dir/$name.jsonl") lines, $(wc -c <"$dir/$name.jsonl") bytes"
done <"$dir/recordings.txt"
