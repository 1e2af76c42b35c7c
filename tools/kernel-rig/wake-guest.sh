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
# Before either, one arrival is served by a station of its own that ends
# afterwards: the boot's first run of the session's code is translated by
# QEMU's software emulation once, for every process after it, and would
# otherwise fall on whichever of the two came first. Its figure is shown as
# the first arrival after boot; the measured station is started afresh.
# After it, the four edge cases of edge-guest.sh (EDGE_ONLY=1: those alone).
#
# Waiting CPU: `status --wait` with no device of ours and 0, 16 and 64 other
# HID devices present (uhid), beside a program that lists /sys/class/hidraw
# every 100 ms for as long, the two run at the same time; user and system
# time of each from wait4 (the kernel's runtime of the process).
# WAKE_CPU_ROUNDS rounds, each 0, 16 and 64 (every other round the other way
# round), so that whatever slows the emulator meets both sides of each
# ratio; the medians and the spread over the rounds are shown.
. /rig/wake.env
. /rig/edge-guest.sh
wake_arrivals=${WAKE_ARRIVALS:-20}
wake_wait_s=${WAKE_WAIT_S:-20}
wake_cpu_rounds=${WAKE_CPU_ROUNDS:-5}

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

wake_plugins() {  # station|floor|warmup ARRIVALS
  who=$1
  arrivals=$2
  rm -f /tmp/wake-stamps /tmp/wake-$who-* /tmp/wake.jsonl /tmp/wake-rec.jsonl
  /rig/wake-floor stamp /tmp/wake-stamps &
  stamp_pid=$!
  if [ "$who" = floor ]; then
    /rig/wake-floor first "$arrivals" >/tmp/wake-floor.out 2>&1 &
  else
    /rig/tolv-update station --ledger /tmp/wake.jsonl --name wake --json --record /tmp/wake-rec.jsonl --record-plain \
      >/tmp/wake-$who.json 2>/tmp/wake-$who.err &
  fi
  sub_pid=$!
  sleep 2
  n=0
  while [ $n -lt "$arrivals" ]; do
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
    if [ "$who" != floor ]; then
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
  while [ $n -lt "$arrivals" ]; do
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

# Makes COUNT other HID devices (uhid) and waits for their nodes.
wake_others() {
  uhid_pid=""
  [ "$1" -gt 0 ] || return 0
  /rig/wake-floor uhid "$1" >/tmp/wake-uhid.out 2>&1 &
  uhid_pid=$!
  i=0
  while [ "$(ls /dev/hidraw* 2>/dev/null | grep -c '')" -lt "$1" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

wake_others_gone() {
  [ -n "$uhid_pid" ] || return 0
  kill -TERM "$uhid_pid" 2>/dev/null
  wait "$uhid_pid" 2>/dev/null
  wake_gone
}

wake_cpu() {  # others: prints "PRESENT STATUS_US FLOOR_US"
  wake_others "$1"
  present=$(ls /dev/hidraw* 2>/dev/null | grep -c '')
  /rig/wake-floor cpu /rig/tolv-update status --wait "$wake_wait_s" >/tmp/wake-cpu-status.out 2>&1 &
  status_pid=$!
  /rig/wake-floor cpu /rig/wake-floor poll "$wake_wait_s" >/tmp/wake-cpu-floor.out 2>&1
  wait "$status_pid"
  station_us=$(grep -m1 '^cpu_us ' /tmp/wake-cpu-status.out | cut -d' ' -f2)
  floor_us=$(grep -m1 '^cpu_us ' /tmp/wake-cpu-floor.out | cut -d' ' -f2)
  wake_others_gone
  echo "$present ${station_us:-0} ${floor_us:-0}"
}

# The median and the range of the numbers on stdin, "M (A-B)".
wake_median() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)\n", m, v[1], v[NR] }'
}

wake_cpu_checks() {
  # Unmeasured: the emulator meets this code before the first round.
  wake_cpu 16 >/dev/null
  rm -f /tmp/wake-cpu-rounds
  r=0
  while [ $r -lt "$wake_cpu_rounds" ]; do
    r=$((r + 1))
    order="0 16 64"
    [ $((r % 2)) -eq 0 ] && order="64 16 0"
    line=""
    for others in $order; do
      set -- $(wake_cpu "$others")
      echo "$r $others $1 $2 $3" >>/tmp/wake-cpu-rounds
      line="$line; $others others ($1 nodes): status --wait $2 us, floor $3 us"
    done
    echo "RIG INFO: wake: waiting CPU over ${wake_wait_s} s, round $r$line"
  done
  for others in 0 16 64; do
    us=$(awk -v o="$others" '$2 == o { print $4 }' /tmp/wake-cpu-rounds | sort -n |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
    floor=$(awk -v o="$others" '$2 == o { print $5 }' /tmp/wake-cpu-rounds | sort -n |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
    ratio=$(awk -v o="$others" '$2 == o { printf "%.4f\n", $4 / ($5 > 0 ? $5 : 1) }' /tmp/wake-cpu-rounds | wake_median)
    echo "RIG INFO: wake: waiting CPU with $others other nodes, median of $wake_cpu_rounds rounds:" \
      "status --wait $us us, floor $floor us; status / floor per round: $ratio (goal 1.0 or less)"
  done
  ratio=$(awk '{ us[$1 " " $2] = $4 } END { for (k in us) { split(k, p, " "); if (p[2] == 64) printf "%.4f\n", us[k] / (us[p[1] " 0"] > 0 ? us[p[1] " 0"] : 1) } }' \
    /tmp/wake-cpu-rounds | wake_median)
  echo "RIG INFO: wake: waiting CPU with 64 other nodes against none, per round: $ratio (goal 1.1 or less)"
}

# Where the station's first arrival spent its time, from its recording
# (milliseconds since it started): the listing that showed the node, the
# look's open, the session's first question, its read handle and the
# first feature request.
wake_first_steps() {
  steps=$(awk '
    function t(line) { match(line, "\"t\":[0-9]+"); return substr(line, RSTART + 4, RLENGTH - 4) }
    /"call":"list"/ && /"path"/ && !/"same":true/ && !l { l = t($0); next }
    l && /"call":"open"/ && !o { o = t($0); next }
    l && o && /"call":"attributes"/ { a++; if (a == 2) s = t($0); next }
    l && o && /"call":"open"/ && !r { r = t($0); next }
    l && /"call":"set"/ { printf "listed at %d, look'"'"'s open +%d, session'"'"'s first question +%d, read handle +%d, first feature request +%d ms", l, o - l, s - l, r - l, t($0) - l; exit }
  ' /tmp/wake-rec.jsonl)
  echo "RIG INFO: wake: $1's first arrival, from its recording: $steps"
}

wake_checks() {
  wake_plugins warmup 1
  echo "RIG INFO: wake: plug-in (node -> first feature request), the boot's first arrival, served by a station of its own:" \
    "$(cat /tmp/wake-warmup-ms) ms"
  wake_first_steps warmup
  edge_checks
  [ "$EDGE_ONLY" = 1 ] && finish
  wake_plugins floor "$wake_arrivals"
  floor_ms=$(wake_percentiles </tmp/wake-floor-ms)
  wake_plugins station "$wake_arrivals"
  station_ms=$(wake_percentiles </tmp/wake-station-ms)
  wake_first_steps station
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
  wake_cpu_checks
  [ "$WAKE_ONLY" = 1 ] && finish
}

# Under Wine (called by wine_checks once Wine is up, with its w helper): does
# the watch the Windows programs wait on hear a device plugged in, and how
# soon? wine-watch.exe waits on it with no safety look, so only Wine's
# notification can wake it, and sends the identify request as soon as it is
# woken (the floor of a search woken by Wine); its lines are stamped as they
# come through the pipe. Then a station under Wine, which keeps its 100 ms
# look there, on as many arrivals. Each arrival after a random pause, a
# release that is up to date (one record per insertion), and 4 s between
# unplugs (Wine's HID bus loses track of devices that leave close together).
wine_wake_arrivals=${WINE_WAKE_ARRIVALS:-5}

wine_wake_plug() {  # tag ARRIVALS: plugs the device in ARRIVALS times
  tag=$1
  n=0
  while [ $n -lt "$2" ]; do
    n=$((n + 1))
    usleep $((($(od -An -N2 -tu2 /dev/urandom) % 1000) * 1000 + 200000))
    /rig/usbip-hid-device --release 0x0144 --serial "WW-$n" --verbose --image /rig/image.bin \
      --result /tmp/wine-wake-$tag-result >/dev/null 2>/tmp/wine-wake-$tag-$n.log &
    dev=$!
    i=0
    while ! grep -q 'control 21 09 value 0300' /tmp/wine-wake-$tag-$n.log && [ $i -lt 300 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if [ "$tag" = station ]; then
      i=0
      while [ "$(lines_in /host/tmp/wwake.jsonl)" -lt $n ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    fi
    sleep 1
    kill "$dev" 2>/dev/null
    wait "$dev" 2>/dev/null
    echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
    wake_gone
    sleep 4
  done
}

# Node n's stamp against device n's first feature request, in ms, a line each.
wine_wake_ms() {  # tag
  n=0
  while [ $n -lt "$wine_wake_arrivals" ]; do
    n=$((n + 1))
    node_at=$(sed -n "${n}p" /tmp/wine-wake-stamps | cut -d' ' -f2)
    first_at=$(grep -m1 'control 21 09 value 0300' /tmp/wine-wake-$1-$n.log | sed -E 's/^device: \[([0-9.]+)\].*/\1/')
    [ -n "$node_at" ] && [ -n "$first_at" ] && echo "$node_at $first_at" | awk '{ printf "%.1f\n", ($2 - $1) * 1000 }'
  done
}

wine_wake_checks() {
  rm -f /tmp/wine-wake-* /host/tmp/wwake.jsonl
  cp "/host$WINE_RUN_DIR/wine-watch.exe" /host/tmp/wine-watch.exe || { fail "wine wake: no wine-watch.exe"; return; }
  /rig/wake-floor stamp /tmp/wine-wake-stamps &
  stamp_pid=$!
  (timeout 900 chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp WINEPREFIX="$WINE_PREFIX" \
    WINEDEBUG="$WINE_DEBUG" WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64 /tmp/wine-watch.exe \
    "$wine_wake_arrivals" 2>/tmp/wine-wake-watch.err | /rig/wake-floor lines /tmp/wine-wake-lines) &
  watch_pid=$!
  i=0
  while ! grep -q ' source ' /tmp/wine-wake-lines 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  sleep 2
  wine_wake_plug watch "$wine_wake_arrivals"
  i=0
  while kill -0 "$watch_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill "$watch_pid" 2>/dev/null
  wait "$watch_pid" 2>/dev/null
  show /tmp/wine-wake-lines
  # Each arrival: from its node to the first notification after it, and to
  # the request the woken program sent.
  : >/tmp/wine-wake-heard-ms
  n=0
  while [ $n -lt "$wine_wake_arrivals" ]; do
    n=$((n + 1))
    node_at=$(sed -n "${n}p" /tmp/wine-wake-stamps | cut -d' ' -f2)
    next_at=$(sed -n "$((n + 1))p" /tmp/wine-wake-stamps | cut -d' ' -f2)
    awk -v from="$node_at" -v to="${next_at:-1e12}" '$2 == "heard" && $1 >= from && $1 < to { printf "%.1f\n", ($1 - from) * 1000; exit }' \
      /tmp/wine-wake-lines >>/tmp/wine-wake-heard-ms
  done
  wine_wake_ms watch >/tmp/wine-wake-watch-ms
  heard=$(grep -c '' /tmp/wine-wake-heard-ms)
  echo "RIG INFO: wine wake: the watch hears through $(grep -m1 ' source ' /tmp/wine-wake-lines | cut -d' ' -f3-):" \
    "$heard of $wine_wake_arrivals arrivals told; node -> notification (ms): $(tr '\n' ' ' </tmp/wine-wake-heard-ms)"
  echo "RIG INFO: wine wake: node -> first feature request of the program woken by it (ms):" \
    "$(tr '\n' ' ' </tmp/wine-wake-watch-ms)"
  kill "$stamp_pid" 2>/dev/null
  wait "$stamp_pid" 2>/dev/null

  # The station under Wine, on as many arrivals.
  rm -f /tmp/wine-wake-stamps
  /rig/wake-floor stamp /tmp/wine-wake-stamps &
  stamp_pid=$!
  timeout 900 chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp WINEPREFIX="$WINE_PREFIX" \
    WINEDEBUG="$WINE_DEBUG" WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64 "$WINE_EXE" station \
    --ledger 'Z:\tmp\wwake.jsonl' --name wwake >/tmp/wine-wake-station.out 2>/tmp/wine-wake-station.err &
  wpid=$!
  sleep 10
  wine_wake_plug station "$wine_wake_arrivals"
  kill -TERM "$wpid" 2>/dev/null
  wait "$wpid" 2>/dev/null
  kill "$stamp_pid" 2>/dev/null
  wait "$stamp_pid" 2>/dev/null
  wine_wake_ms station >/tmp/wine-wake-station-ms
  echo "RIG INFO: wine wake: node -> first feature request of the station under Wine (ms):" \
    "$(tr '\n' ' ' </tmp/wine-wake-station-ms)"
  if [ "$(grep -c '' /tmp/wine-wake-station-ms)" -eq "$wine_wake_arrivals" ]; then
    pass "wine wake: the station under Wine identified each of $wine_wake_arrivals arrivals"
  else
    fail "wine wake: the station under Wine identified $(grep -c '' /tmp/wine-wake-station-ms) of $wine_wake_arrivals arrivals"
    show /tmp/wine-wake-station.err
  fi
}

# Wine's part alone, once Wine is up: how its notifications are chased.
if [ -f /rig/wine.env ] && . /rig/wine.env && [ "${WINE_WAKE_ONLY:-0}" = 1 ]; then
  wine_checks
  finish
fi
wake_checks
