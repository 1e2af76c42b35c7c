# The guest's part of the wake-up scenario (tools/kernel-rig/wake.sh), sourced
# by /init with its helpers (pass, fail, show, finish).
#
# Plug-in latency: a device plugged in WAKE_ARRIVALS times, each after a
# random pause (0.2-1.2 s, in milliseconds: no fixed phase against anyone's
# 100 ms), from the moment its hidraw node appears in /dev (wake-floor stamp,
# inotify) to the first SET_REPORT(feature) the device receives (its own log,
# the same clock). Once against a station, once against the floor: a program
# that waits for the node with inotify, opens it and sends the identify at
# once. The station's run is recorded (--record-plain): each arrival's opens
# of its node before its first feature request are counted.
#
# Waiting CPU: `status --wait` with no device of ours and 0, 16 and 64 other
# HID devices present (uhid), against a program that lists /sys/class/hidraw
# every 100 ms for as long; user and system time of each, from wait4.
. /rig/wake.env
wake_arrivals=${WAKE_ARRIVALS:-20}
wake_wait_s=${WAKE_WAIT_S:-20}

wake_gone() {  # waits up to 10 s until /dev has no hidraw node
  i=0
  while ls /dev/hidraw* >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}

# p50 and p99 (nearest rank) of the numbers on stdin, in ms.
wake_percentiles() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    r50 = int((NR * 50 + 99) / 100); r99 = int((NR * 99 + 99) / 100)
    printf "p50 %.1f ms, p99 %.1f ms over %d\n", v[r50], v[r99], NR }'
}

wake_plugins() {  # station|floor
  who=$1
  rm -f /tmp/wake-stamps /tmp/wake-$who-* /tmp/wake.jsonl /tmp/wake-rec.jsonl
  /rig/wake-floor stamp /tmp/wake-stamps &
  stamp_pid=$!
  if [ "$who" = station ]; then
    /rig/tolv-update station --ledger /tmp/wake.jsonl --name wake --json --record /tmp/wake-rec.jsonl --record-plain \
      >/tmp/wake-station.json 2>/tmp/wake-station.err &
  else
    /rig/wake-floor first "$wake_arrivals" >/tmp/wake-floor.out 2>&1 &
  fi
  sub_pid=$!
  sleep 2
  n=0
  while [ $n -lt "$wake_arrivals" ]; do
    n=$((n + 1))
    usleep $((($(od -An -N2 -tu2 /dev/urandom) % 1000) * 1000 + 200000))
    /rig/usbip-hid-device --release 0x0144 --serial "WAKE-$n" --verbose --image /rig/image.bin \
      --result /tmp/wake-$who-result >/dev/null 2>/tmp/wake-$who-$n.log &
    dev=$!
    i=0
    while ! grep -q 'control 21 09 value 0300' /tmp/wake-$who-$n.log && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if [ "$who" = station ]; then
      # Its record: the next device is another insertion.
      i=0
      while [ "$(cat /tmp/wake.jsonl 2>/dev/null | grep -c '')" -lt $n ] && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
      done
    fi
    kill "$dev" 2>/dev/null
    wait "$dev" 2>/dev/null
    echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
    wake_gone
  done
  kill -TERM "$sub_pid" 2>/dev/null
  wait "$sub_pid" 2>/dev/null
  kill "$stamp_pid" 2>/dev/null
  wait "$stamp_pid" 2>/dev/null
  # Node n's stamp against device n's first feature request.
  : >/tmp/wake-$who-ms
  n=0
  while [ $n -lt "$wake_arrivals" ]; do
    n=$((n + 1))
    node_at=$(sed -n "${n}p" /tmp/wake-stamps | cut -d' ' -f2)
    first_at=$(grep -m1 'control 21 09 value 0300' /tmp/wake-$who-$n.log | sed -E 's/^device: \[([0-9.]+)\].*/\1/')
    [ -n "$node_at" ] && [ -n "$first_at" ] && echo "$node_at $first_at" | awk '{ printf "%.1f\n", ($2 - $1) * 1000 }' \
      >>/tmp/wake-$who-ms
  done
}

# Opens of each arrival's node before its first feature request, one line
# per arrival, from the station's recording: counted from the listing that
# showed the node anew (the same node path comes back for each device) to
# the first Set on a handle of it.
wake_opens() {
  awk '
    function field(line, name,   v) { if (!match(line, "\"" name "\":[^,}]*")) return ""
                                     v = substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 3)
                                     gsub(/"/, "", v); return v }
    /"call":"list"/ && !/"same":true/ { n = split($0, parts, "\"path\":\""); for (i = 2; i <= n; i++) {
                                          p = "\"" substr(parts[i], 1, index(parts[i], "\"") - 1) "\""; gsub(/"/, "", p)
                                          if (!armed[p]) { opens[p] = 0; armed[p] = 1 } }; next }
    /"call":"open"/ { p = field($0, "path"); opens[p]++; handle[field($0, "h")] = p; next }
    /"call":"set"/ { p = handle[field($0, "h")]; if (p != "" && armed[p]) { print opens[p]; armed[p] = 0; opens[p] = 0 } }
  ' /tmp/wake-rec.jsonl
}

wake_cpu() {  # others: prints "STATUS_US FLOOR_US"
  others=$1
  uhid_pid=""
  if [ "$others" -gt 0 ]; then
    /rig/wake-floor uhid "$others" >/tmp/wake-uhid.out 2>&1 &
    uhid_pid=$!
    i=0
    while [ "$(ls /dev/hidraw* 2>/dev/null | grep -c '')" -lt "$others" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  present=$(ls /dev/hidraw* 2>/dev/null | grep -c '')
  /rig/wake-floor cpu /rig/tolv-update status --wait "$wake_wait_s" >/tmp/wake-cpu-status.out 2>&1
  station_us=$(grep -m1 '^cpu_us ' /tmp/wake-cpu-status.out | cut -d' ' -f2)
  /rig/wake-floor cpu /rig/wake-floor poll "$wake_wait_s" >/tmp/wake-cpu-floor.out 2>&1
  floor_us=$(grep -m1 '^cpu_us ' /tmp/wake-cpu-floor.out | cut -d' ' -f2)
  if [ -n "$uhid_pid" ]; then
    kill -TERM "$uhid_pid" 2>/dev/null
    wait "$uhid_pid" 2>/dev/null
    wake_gone
  fi
  echo "$present ${station_us:-0} ${floor_us:-0}"
}

wake_checks() {
  wake_plugins floor
  floor_ms=$(wake_percentiles </tmp/wake-floor-ms)
  wake_plugins station
  station_ms=$(wake_percentiles </tmp/wake-station-ms)
  echo "RIG INFO: wake: plug-in (node -> first feature request), floor: $floor_ms"
  echo "RIG INFO: wake: plug-in (node -> first feature request), station: $station_ms"
  floor_p99=$(echo "$floor_ms" | sed -E 's/.*p99 ([0-9.]+) ms.*/\1/')
  station_p99=$(echo "$station_ms" | sed -E 's/.*p99 ([0-9.]+) ms.*/\1/')
  echo "RIG INFO: wake: floor, each arrival (ms): $(tr '\n' ' ' </tmp/wake-floor-ms)"
  echo "RIG INFO: wake: station, each arrival (ms): $(tr '\n' ' ' </tmp/wake-station-ms)"
  # What the station did, for a look afterwards (build/kernel-rig/recordings).
  cp /tmp/wake-rec.jsonl /out/wake-station-record.txt 2>/dev/null
  echo "RIG INFO: wake: station p99 / floor p99 = $(echo "$station_p99 $floor_p99" | awk '{ printf "%.2f", $1 / $2 }')" \
    "(goal 1.2 or less)"
  wake_opens >/tmp/wake-opens
  echo "RIG INFO: wake: opens per arrival before its first feature request: $(sort /tmp/wake-opens | uniq -c | tr '\n' ' ')"
  if [ "$(grep -c '' /tmp/wake-station-ms)" -eq "$wake_arrivals" ] && [ "$(grep -c '' /tmp/wake-floor-ms)" -eq "$wake_arrivals" ]; then
    pass "wake: every one of $wake_arrivals arrivals identified, by the station and by the floor"
  else
    fail "wake: arrivals identified: station $(grep -c '' /tmp/wake-station-ms), floor $(grep -c '' /tmp/wake-floor-ms) of $wake_arrivals"
    show /tmp/wake-station.err
  fi
  if [ "$(grep -c '' /tmp/wake-opens)" -eq "$wake_arrivals" ] && [ "$(grep -vcx 2 /tmp/wake-opens)" -eq 0 ]; then
    pass "wake: each arrival's node opened twice before its first feature request (control and read handles)"
  else
    fail "wake: opens per arrival: $(tr '\n' ' ' </tmp/wake-opens)"
  fi
  for others in 0 16 64; do
    set -- $(wake_cpu "$others")
    echo "RIG INFO: wake: waiting CPU over ${wake_wait_s} s with $1 other hidraw nodes: status --wait $2 us," \
      "polling floor $3 us ($(echo "$2 $3" | awk '{ printf "%.2f", $1 / ($2 > 0 ? $2 : 1) }')x)"
  done
  [ "$WAKE_ONLY" = 1 ] && finish
}

wake_checks
