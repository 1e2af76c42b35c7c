# Four ways a device can reach the station other than a plain plug-in, on the
# real kernel, sourced by wake-guest.sh (with /init's pass, fail, show and
# wake-guest.sh's wake_gone). Each is judged from what the device itself was
# asked (its --verbose log: 'control 21 09 value 0300' is the identify's
# SET_REPORT(feature)) and from the station's ledger, whose serial and kind
# come from the device's own answers.
edge_dir=/tmp/edge
edge_node=/dev/hidraw0

edge_identifies() {  # LOG: how many times the device was asked who it is
  grep -c 'control 21 09 value 0300' "$1" 2>/dev/null
}
edge_first_asked_at() {  # LOG: the guest's monotonic second of the first identify
  grep -m1 'control 21 09 value 0300' "$1" | sed -E 's/^device: \[([0-9.]+)\].*/\1/'
}
edge_wait_asked() {  # LOG TENTHS: waits until the device was asked
  i=0
  while [ "$(edge_identifies "$1")" -lt 1 ] && [ $i -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done
}
edge_wait_records() {  # LEDGER COUNT TENTHS
  i=0
  while [ "$(grep -c '' "$1" 2>/dev/null)" -lt "$2" ] && [ $i -lt "$3" ]; do sleep 0.1; i=$((i + 1)); done
}
edge_field() {  # LEDGER RECORD FIELD: a string or number field of record N
  sed -n "$2p" "$1" | sed -nE "s/.*\"$3\": *\"?([^\",}]*)\"?.*/\1/p"
}
edge_plug() {  # NAME [device options]: a device on port 0, logged to $edge_dir/NAME.log
  name=$1
  shift
  /rig/usbip-hid-device --verbose --image /rig/image.bin --result "$edge_dir/$name-result" "$@" \
    >/dev/null 2>"$edge_dir/$name.log" &
  edge_dev=$!
}
edge_unplug() {
  kill "$edge_dev" 2>/dev/null
  wait "$edge_dev" 2>/dev/null
  echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
  wake_gone
}
edge_station() {  # TAG [PREFIX...]: a station with its ledger and plain recording in $edge_dir
  tag=$1
  shift
  "$@" /rig/tolv-update station --ledger "$edge_dir/$tag.jsonl" --name "edge-$tag" --json \
    --record "$edge_dir/$tag-rec.jsonl" --record-plain >"$edge_dir/$tag.json" 2>"$edge_dir/$tag.err" &
  edge_station_pid=$!
  sleep 2
}
edge_station_stop() {
  kill -TERM "$edge_station_pid" 2>/dev/null
  wait "$edge_station_pid" 2>/dev/null
}
edge_ms() {  # FROM TO (seconds): milliseconds between them
  echo "$1 $2" | awk '{ printf "%.0f", ($2 - $1) * 1000 }'
}

# A permission that comes after the node: the station runs as uid 1000, the
# node is root's alone (devtmpfs makes it 0600, and it is made so again at
# once), then opened to all as a late udev rule would. The device must not be
# asked before, and must be asked within about a second after.
edge_permission() {
  edge_station perm /rig/wake-floor as 1000
  edge_plug perm --release 0x0144 --serial EDGE-P
  wait_node 200 >/dev/null
  chmod 0600 "$edge_node" 2>/dev/null
  mode=$(ls -l "$edge_node" 2>/dev/null | cut -c1-10)
  sleep 2
  before=$(edge_identifies "$edge_dir/perm.log")
  at=$(/rig/wake-floor now)
  chmod 0666 "$edge_node"
  edge_wait_asked "$edge_dir/perm.log" 50
  edge_wait_records "$edge_dir/perm.jsonl" 1 50
  asked=$(edge_first_asked_at "$edge_dir/perm.log")
  ms=$([ -n "$asked" ] && edge_ms "$at" "$asked")
  serial=$(edge_field "$edge_dir/perm.jsonl" 1 serial)
  echo "RIG INFO: edge: permission: node $mode while the station (uid 1000) waited; identifies before the chmod:" \
    "$before; chmod 0666 -> first identify ${ms:-none} ms"
  edge_unplug
  edge_station_stop
  if [ "$mode" = crw------- ] && [ "$before" -eq 0 ] && [ -n "$ms" ] && [ "$ms" -le 1500 ] && [ "$serial" = EDGE-P ]; then
    pass "edge: a permission given after the node: the device is identified ${ms} ms after it, not before"
  else
    fail "edge: permission after the node (mode $mode, asked before: $before, after ${ms:-never} ms, ledger serial '$serial')"
    show "$edge_dir/perm.err"
    show "$edge_dir/perm.log"
  fi
}

# A missed event: the station's inotify queue holds one event (the size is
# taken when the queue is made), the station is held (SIGSTOP) while a burst
# of files in /dev fills its queue, and the device arrives after that: the
# kernel drops the node's IN_CREATE for want of room, leaving only its overflow
# notice. Let go, the station must still find the device (its overflow notice
# or, failing that, its 3 s safety look).
edge_missed() {
  queued=$(cat /proc/sys/fs/inotify/max_queued_events)
  echo 1 >/proc/sys/fs/inotify/max_queued_events
  edge_station missed
  echo "$queued" >/proc/sys/fs/inotify/max_queued_events
  kill -STOP "$edge_station_pid"
  i=0
  while [ $i -lt 20 ]; do : >"/dev/edge-burst-$i"; i=$((i + 1)); done
  edge_plug missed --release 0x0144 --serial EDGE-M
  wait_node 200 >/dev/null
  rm -f /dev/edge-burst-*
  sleep 0.5
  before=$(edge_identifies "$edge_dir/missed.log")
  at=$(/rig/wake-floor now)
  kill -CONT "$edge_station_pid"
  edge_wait_asked "$edge_dir/missed.log" 80
  edge_wait_records "$edge_dir/missed.jsonl" 1 50
  asked=$(edge_first_asked_at "$edge_dir/missed.log")
  ms=$([ -n "$asked" ] && edge_ms "$at" "$asked")
  serial=$(edge_field "$edge_dir/missed.jsonl" 1 serial)
  echo "RIG INFO: edge: missed event: station let go -> first identify ${ms:-none} ms"
  edge_unplug
  edge_station_stop
  if [ "$before" -eq 0 ] && [ -n "$ms" ] && [ "$ms" -le 4500 ] && [ "$serial" = EDGE-M ]; then
    pass "edge: an arrival whose event was dropped (inotify queue overflowed): identified ${ms} ms after the station ran again"
  else
    fail "edge: missed event (asked while held: $before, after ${ms:-never} ms, ledger serial '$serial')"
    show "$edge_dir/missed.err"
  fi
}

# Hidraw handles the station holds; those whose node is gone: what an old
# connection would leave behind.
edge_handles() {
  ls -l "/proc/$edge_station_pid/fd" 2>/dev/null | grep -c '/dev/hidraw'
}
edge_stale_handles() {
  ls -l "/proc/$edge_station_pid/fd" 2>/dev/null | grep -c 'hidraw.*(deleted)'
}

# Gone and back between two events: the device leaves its port and comes back
# on it at once, the same serial, the same node. A new arrival: a second
# record, the new connection asked who it is, no handle of the old one kept.
edge_return() {
  edge_station return
  edge_plug return-1 --release 0x0144 --serial EDGE-R
  edge_wait_asked "$edge_dir/return-1.log" 100
  edge_wait_records "$edge_dir/return.jsonl" 1 50
  held=$(edge_handles)
  kill -STOP "$edge_station_pid"
  edge_unplug
  edge_plug return-2 --release 0x0144 --serial EDGE-R
  wait_node 200 >/dev/null
  node=$(ls /dev/hidraw* 2>/dev/null)
  kill -CONT "$edge_station_pid"
  edge_wait_asked "$edge_dir/return-2.log" 150
  edge_wait_records "$edge_dir/return.jsonl" 2 50
  sleep 0.5
  stale=$(edge_stale_handles)
  records=$(grep -c '' "$edge_dir/return.jsonl" 2>/dev/null)
  arrived=$(grep -c '"event":"arrived"' "$edge_dir/return.json" 2>/dev/null)
  asked=$(edge_identifies "$edge_dir/return-2.log")
  second=$(edge_field "$edge_dir/return.jsonl" 2 serial)
  echo "RIG INFO: edge: gone and back (station held $held hidraw handles before): node $node, records $records, arrivals $arrived, the second connection asked" \
    "$asked times, handles of gone nodes held: $stale"
  edge_unplug
  edge_station_stop
  if [ "$records" -eq 2 ] && [ "$arrived" -eq 2 ] && [ "$asked" -ge 1 ] &&
    [ "$second" = EDGE-R ] && [ "$stale" -eq 0 ]; then
    pass "edge: a device gone and back at once is a new arrival: asked again, a second record, no old handle kept"
  else
    fail "edge: gone and back (node $node, records $records, arrivals $arrived, asked $asked, serial '$second', stale $stale)"
    show "$edge_dir/return.err"
  fi
}

# Another device on the same node: A (kind 3, EDGE-A) leaves, B (kind 2, no
# class code, EDGE-B) comes and gets the same hidraw0; the station must take
# B's identity from B's own answers.
edge_rebound() {
  edge_station rebound
  edge_plug rebound-a --release 0x0144 --serial EDGE-A
  edge_wait_asked "$edge_dir/rebound-a.log" 100
  edge_wait_records "$edge_dir/rebound.jsonl" 1 50
  edge_unplug
  edge_plug rebound-b --pid 0x1001 --class 0 --release 0x0205 --serial EDGE-B
  wait_node 200 >/dev/null
  node=$(ls /dev/hidraw* 2>/dev/null)
  edge_wait_asked "$edge_dir/rebound-b.log" 100
  edge_wait_records "$edge_dir/rebound.jsonl" 2 50
  a="$(edge_field "$edge_dir/rebound.jsonl" 1 serial) kind $(edge_field "$edge_dir/rebound.jsonl" 1 kind)"
  b="$(edge_field "$edge_dir/rebound.jsonl" 2 serial) kind $(edge_field "$edge_dir/rebound.jsonl" 2 kind)"
  b_result=$(edge_field "$edge_dir/rebound.jsonl" 2 result)
  asked=$(edge_identifies "$edge_dir/rebound-b.log")
  echo "RIG INFO: edge: re-bound node $node: first record $a, second $b ($b_result), B asked $asked times"
  edge_unplug
  edge_station_stop
  if [ "$node" = "$edge_node" ] && [ "$a" = "EDGE-A kind 3" ] && [ "$b" = "EDGE-B kind 2" ] && [ "$asked" -ge 1 ] &&
    [ "$b_result" = up_to_date ]; then
    pass "edge: a node re-bound to another device: B identified as B (its serial and kind), asked itself"
  else
    fail "edge: re-bound node ($node: first '$a', second '$b' $b_result, B asked $asked)"
    show "$edge_dir/rebound.err"
    show "$edge_dir/rebound.jsonl"
  fi
}

edge_checks() {
  rm -rf "$edge_dir"
  mkdir -p "$edge_dir"
  chmod 1777 "$edge_dir"
  edge_permission
  edge_missed
  edge_return
  edge_rebound
}
