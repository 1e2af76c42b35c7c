#!/bin/busybox sh
# /init of the test VM: loads the USB/IP and HID modules, plugs the USB/IP
# device in, runs tolv-update against the kernel's hidraw node and prints one
# "RIG PASS:" or "RIG FAIL:" line per check, then "RIG RESULT:" and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp
ip link set lo up

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "RIG PASS: $*"; }
fail() { failed=$((failed + 1)); echo "RIG FAIL: $*"; }
# Shows a command's output indented, so it cannot be taken for a result line.
show() { sed 's/^/    | /' "$1"; }
finish() {
  if [ "$failed" -ne 0 ]; then
    echo "---- kernel log (usb, hid, vhci) ----"
    dmesg | grep -iE 'usb|hid|vhci' | tail -n 40
    echo "---- device log ----"
    cat /tmp/device.log
  fi
  echo "RIG RESULT: $passed passed, $failed failed"
  sync
  poweroff -f
}
# Waits up to $2 tenths of a second for a hidraw node; prints its path.
wait_node() {
  i=0
  while [ $i -lt "$1" ]; do
    for n in /dev/hidraw*; do
      [ -e "$n" ] && { echo "$n"; return 0; }
    done
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# Runs a command of the recordings list (/rig/recordings.txt, the
# repository's tests/recordings/recordings.txt) with --record: the recording,
# what it printed and its exit code go to the host's share (/out) as
# NAME.jsonl, NAME.stdout and NAME.exit, for the host to replay and keep;
# what it printed on stderr to NAME.stderr. Returns the command's exit code.
listed() { grep -m1 "^$1|" /rig/recordings.txt | cut -d'|' -f"$2"; }
record() {
  name=$1
  /rig/tolv-update $(listed "$name" 2) $(listed "$name" 4) --record "/out/$name.jsonl" \
    >"/out/$name.stdout" 2>"/out/$name.stderr"
  rc=$?
  echo $rc >"/out/$name.exit"
  return $rc
}

# Takes the device off the bus for good: its process ends, its port is
# detached, its node goes.
unplug_device() {
  kill "$device_pid" 2>/dev/null
  wait "$device_pid" 2>/dev/null
  echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
  i=0
  while ls /dev/hidraw* >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}

# A kind-2 device (product 0x1001, no class code, release 2.03) that answers
# the commit's Get with two of its 39 bytes: the echo and a zero status, the
# very bytes the request left in the buffer. The kernel hands back 3 bytes of
# 40; that is no answer, so the update must fail before the finish command,
# which would make the device restart with an image it never confirmed.
short_reply_checks() {
  unplug_device
  /rig/usbip-hid-device --pid 0x1001 --class 0 --release 0x0203 --release-after 0x0205 \
    --short-commit-reply 2 2>/tmp/device-short.log &
  device_pid=$!
  wait_node 200 >/dev/null || { fail "short reply: no hidraw node for the kind-2 device"; return; }
  record kernel-short-commit-reply
  rc=$?
  cp /out/kernel-short-commit-reply.stdout /tmp/short.out
  cp /out/kernel-short-commit-reply.stderr /tmp/short.err
  show /tmp/short.out
  show /tmp/short.err
  # A finish sent all the same would reach the device 400 ms after the commit.
  sleep 1
  grep -E 'commit|finish|update' /tmp/device-short.log | sed 's/^/    | /'
  if [ $rc -eq 1 ] && grep -q '^error: Response failure' /tmp/short.err &&
    grep -q 'commit answered with a short reply of 2 bytes' /tmp/device-short.log &&
    ! grep -q 'finish after' /tmp/device-short.log; then
    pass "short reply to the commit: the update fails (exit 1), no finish command sent"
  else
    fail "short reply to the commit (exit $rc)"
    show /tmp/device-short.log
  fi
}

# The recorded runs beside the checks (the first update and the short reply
# are recorded where they are checked): one device each, a kind-2 update, a
# failure status at block 5, an unplug after block 20; then three devices
# without serial numbers (known by their ports) updated by `update --all`.
# Each must end as the command does with such a device; the host replays
# every recording afterwards.
recorded_device() {  # name exit-code [device options]
  name=$1 want=$2
  shift 2
  unplug_device
  /rig/usbip-hid-device "$@" 2>"/tmp/device-$name.log" &
  device_pid=$!
  wait_node 200 >/dev/null || { fail "recording $name: no hidraw node"; return; }
  record "$name"
  rc=$?
  recorded_verdict "$name" "$want" "$rc" && return
  show "/tmp/device-$name.log"
}
recorded_verdict() {  # name wanted-exit exit
  show "/out/$1.stdout"
  show "/out/$1.stderr"
  if [ "$3" -eq "$2" ] && [ -s "/out/$1.jsonl" ]; then
    pass "recording $1: exit $3, $(grep -c '' "/out/$1.jsonl") lines"
  else
    fail "recording $1 (exit $3, expected $2)"
    return 1
  fi
}
recorded_runs() {
  recorded_device kernel-kind2-update 0 --pid 0x1001 --class 0 --release 0x0203 --release-after 0x0205
  recorded_device kernel-block-failure 1 --fail-block 5:1
  recorded_device kernel-unplug-mid-download 1 --unplug-after-block 20
  unplug_device
  unplug_all
  start_shelf rec - - - || { fail "recording kernel-three-devices-all: three hidraw nodes"; return; }
  sleep 1
  record kernel-three-devices-all
  recorded_verdict kernel-three-devices-all 0 $?
  shelf_verdicts rec "recorded shelf"
  unplug_all
}

# A shelf: three devices on vhci ports 0, 1 and 2 (USB ports 1-1, 1-2, 1-3),
# each checking the image it receives against the expected one. $1 names
# the run; $2..$4 are the serial numbers, "-" for none. With
# shelf_restart_gap_ms set, the device on port N leaves the bus N times that
# much later after its finish command than the one on port 0 (300 ms).
shelf_pids=""
shelf_restart_gap_ms=0
start_shelf() {
  tag=$1
  shift
  port=0
  shelf_pids=""
  for serial in "$@"; do
    restart="--restart-after-ms $((300 + port * shelf_restart_gap_ms))"
    if [ "$serial" = "-" ]; then
      /rig/usbip-hid-device --port $port $restart --image /rig/image.bin --result /tmp/shelf-$tag-$port \
        2>/tmp/shelf-$tag-$port.log &
    else
      /rig/usbip-hid-device --port $port $restart --serial "$serial" --image /rig/image.bin \
        --result /tmp/shelf-$tag-$port 2>/tmp/shelf-$tag-$port.log &
    fi
    shelf_pids="$shelf_pids $!"
    port=$((port + 1))
  done
  # Waits for the three nodes.
  i=0
  while [ "$(ls /dev/hidraw* 2>/dev/null | wc -l)" -lt 3 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ "$(ls /dev/hidraw* 2>/dev/null | wc -l)" -ge 3 ]
}
# Unplugs whatever is on the first three ports and waits for the nodes to go.
# $1, when given: one port at a time, each after that many seconds.
unplug_all() {
  if [ -n "${1:-}" ]; then
    gap=$1
    set -- $shelf_pids
    for p in 0 1 2; do
      pid=${1:-}
      [ -n "$pid" ] && shift
      [ $p -eq 0 ] && pid="$pid $device_pid"
      if [ -e /sys/bus/usb/devices/1-$((p + 1)) ]; then
        sleep "$gap"
        kill $pid 2>/dev/null
        echo $p >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
        i=0
        while [ -e /sys/bus/usb/devices/1-$((p + 1)) ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
      fi
    done
  fi
  kill $device_pid $shelf_pids 2>/dev/null
  for p in 0 1 2; do echo $p >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null; done
  i=0
  while ls /dev/hidraw* >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
# Each device's own verdict on the image it got.
shelf_verdicts() {
  for port in 0 1 2; do
    if grep -q '^IMAGE OK' /tmp/shelf-$1-$port 2>/dev/null; then
      pass "$2 device on port $port: $(sed 's/^IMAGE OK //' /tmp/shelf-$1-$port)"
    else
      fail "$2 device on port $port: $(cat /tmp/shelf-$1-$port 2>/dev/null || echo 'no verdict on the image')"
      tail -n 20 /tmp/shelf-$1-$port.log
    fi
  done
}
# True when the JSON events of $1 show all three devices downloading at
# once: each device's first progress comes before any device's last.
downloads_overlapped() {
  awk '/"event":"progress"/ {
         n++
         match($0, /"device":"[^"]*"/)
         d = substr($0, RSTART + 10, RLENGTH - 11)
         if (!(d in first)) { first[d] = n; devices++ }
         if ($0 ~ /"percent":100}/) last[d] = n
       }
       END {
         maxfirst = 0; minlast = n + 1
         for (d in first) if (first[d] > maxfirst) maxfirst = first[d]
         for (d in last) if (last[d] < minlast) minlast = last[d]
         exit !(devices == 3 && maxfirst < minlast)
       }' "$1"
}

shelf_checks() {
  unplug_all
  # Two without a serial number, known by their ports; one with.
  start_shelf linux - - RIG-C || { fail "shelf: three hidraw nodes"; return; }
  sleep 1
  /rig/tolv-update list >/tmp/shelf-list.out 2>&1
  show /tmp/shelf-list.out
  if grep -q '  location 1-1  serial -  ' /tmp/shelf-list.out && grep -q '  location 1-2  serial -  ' /tmp/shelf-list.out &&
    grep -q '  location 1-3  serial RIG-C  ' /tmp/shelf-list.out; then
    pass "shelf list: locations 1-1, 1-2, 1-3, serial RIG-C"
  else fail "shelf list"; fi

  start=$(cut -d' ' -f1 /proc/uptime)
  /rig/tolv-update update --all --json --reboot-timeout 30 >/tmp/shelf.json 2>/tmp/shelf.err
  rc=$?
  end=$(cut -d' ' -f1 /proc/uptime)
  grep -v '"event":"progress"' /tmp/shelf.json >/tmp/shelf-events.out
  show /tmp/shelf-events.out
  show /tmp/shelf.err
  if [ $rc -eq 0 ] && tail -n 1 /tmp/shelf.json | grep -q '"updated":3'; then
    pass "update --all: exit 0, three devices updated ($(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s)"
  else fail "update --all (exit $rc)"; fi
  downloads_overlapped /tmp/shelf.json && pass "update --all: the three downloads ran at once" ||
    fail "update --all: the downloads did not overlap"
  shelf_verdicts linux "shelf"

  sleep 1
  /rig/tolv-update status --all >/tmp/shelf-status.out 2>&1
  rc=$?
  show /tmp/shelf-status.out
  if [ $rc -eq 0 ] && [ "$(grep -c ' 1\.44  FW up to date$' /tmp/shelf-status.out)" -eq 3 ]; then
    pass "status --all: three devices at 1.44, FW up to date"
  else fail "status --all after the update (exit $rc)"; fi
  unplug_all
}

# SIGTERM (what `kill`, `timeout` and a service manager send) in the middle
# of real downloads: each goes on to its end, the devices get their whole
# images and restart, and the last JSON line is still the command's own.
# $1: the output file; $2: what its last line must hold.
term_during_download() {
  out=$1
  shift
  /rig/tolv-update "$@" >"$out" 2>"$out.err" &
  pid=$!
  i=0
  while ! grep -q '"percent":30' "$out" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.05; i=$((i + 1)); done
  kill -TERM $pid
  wait $pid
}

term_checks() {
  unplug_all
  start_shelf term - - RIG-T || { fail "SIGTERM: three hidraw nodes"; return; }
  sleep 1
  term_during_download /tmp/term-one.json update --json --device 1-1 --reboot-timeout 30
  rc=$?
  show /tmp/term-one.json.err
  if [ $rc -eq 0 ] && tail -n 1 /tmp/term-one.json | grep -q '"event":"result","exit_code":0' &&
    grep -q 'asked to end' /tmp/term-one.json.err; then
    pass "SIGTERM during update: the download went on, exit 0, the last line is the result"
  else
    tail -n 3 /tmp/term-one.json
    fail "SIGTERM during update (exit $rc)"
  fi
  if grep -q '^IMAGE OK' /tmp/shelf-term-0 2>/dev/null; then
    pass "SIGTERM during update: device on port 0: $(sed 's/^IMAGE OK //' /tmp/shelf-term-0)"
  else fail "SIGTERM during update: device on port 0: $(cat /tmp/shelf-term-0 2>/dev/null || echo 'no verdict')"; fi

  sleep 1
  term_during_download /tmp/term-all.json update --all --json --reboot-timeout 30
  rc=$?
  show /tmp/term-all.json.err
  if [ $rc -eq 0 ] && tail -n 1 /tmp/term-all.json | grep -q '"event":"summary","exit_code":0' &&
    tail -n 1 /tmp/term-all.json | grep -q '"updated":2'; then
    pass "SIGTERM during update --all: both downloads went on, exit 0, the last line is the summary"
  else
    tail -n 3 /tmp/term-all.json
    fail "SIGTERM during update --all (exit $rc)"
  fi
  for port in 1 2; do
    if grep -q '^IMAGE OK' /tmp/shelf-term-$port 2>/dev/null; then
      pass "SIGTERM during update --all: device on port $port: $(sed 's/^IMAGE OK //' /tmp/shelf-term-$port)"
    else
      fail "SIGTERM during update --all: device on port $port: $(cat /tmp/shelf-term-$port 2>/dev/null || echo 'no verdict')"
    fi
  done
  unplug_all
}

# A station on the three ports: one device plugged in after it started, one
# answering a block with a failure status, one unplugged after its update and
# plugged in again (then up to date), and a SIGTERM during a download: that
# download finishes and is recorded. Each insertion is one ledger record, and
# each device checks the image it got.
# Prints the device's pid (it runs on past the $(...) it is started in, so
# its output goes elsewhere).
station_device() {  # port serial result-tag [extra options]
  port=$1 serial=$2 tag=$3
  shift 3
  /rig/usbip-hid-device --port "$port" --serial "$serial" --image /rig/image.bin --result "/tmp/station-$tag" "$@" \
    >/dev/null 2>"/tmp/station-$tag.log" &
  echo $!
}
# Each station device's own verdict on the image it got: $1 names the
# check, the rest are the devices' result tags.
station_verdicts() {
  what=$1
  shift
  for tag in "$@"; do
    if grep -q '^IMAGE OK' /tmp/station-$tag 2>/dev/null; then
      pass "$what: device $tag: $(sed 's/^IMAGE OK //' /tmp/station-$tag)"
    else
      fail "$what: device $tag: $(cat /tmp/station-$tag 2>/dev/null || echo 'no verdict on the image')"
      tail -n 20 /tmp/station-$tag.log
    fi
  done
}
# The lines of a file; 0 when it is empty or missing.
lines_in() { cat "$1" 2>/dev/null | grep -c ''; }
ledger_has() {  # count: waits up to 90 s for that many records
  i=0
  while [ "$(lines_in /tmp/station.jsonl)" -lt "$1" ] && [ $i -lt 900 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ "$(lines_in /tmp/station.jsonl)" -ge "$1" ]
}
station_checks() {
  unplug_all
  rm -f /tmp/station.jsonl /tmp/station-*
  /rig/tolv-update station --ledger /tmp/station.jsonl --name rig --json --reboot-timeout 30 \
    >/tmp/station.json 2>/tmp/station.err &
  station_pid=$!
  sleep 1
  a=$(station_device 0 ST-A a1)
  b=$(station_device 1 ST-B b1 --fail-block 5:5)
  ledger_has 2 || { fail "station: no record for the first two devices"; show /tmp/station.err; }
  # ST-A, updated: unplugged and plugged in again, now up to date.
  i=0
  while ! grep -q '"serial":"ST-A".*"result":"updated"' /tmp/station.jsonl && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  kill "$a" 2>/dev/null
  i=0
  while kill -0 "$a" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
  sleep 1
  a2=$(station_device 0 ST-A a2 --release 0x0144)
  # ST-C: SIGTERM once its download is under way.
  c=$(station_device 2 ST-C c1)
  i=0
  while ! grep '"device":"ST-C"' /tmp/station.json 2>/dev/null | grep -q '"percent":30' && [ $i -lt 600 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  kill -TERM "$station_pid"
  wait "$station_pid"
  rc=$?
  grep -v '"event":"progress"' /tmp/station.json >/tmp/station-events.out
  show /tmp/station-events.out
  show /tmp/station.err
  show /tmp/station.jsonl
  /rig/tolv-update ledger verify /tmp/station.jsonl >/tmp/station-verify.out 2>&1
  vrc=$?
  show /tmp/station-verify.out
  records=$(lines_in /tmp/station.jsonl)
  if [ $rc -eq 0 ] && [ $vrc -eq 0 ] && [ "$records" -eq 4 ] &&
    grep -q '"serial":"ST-A".*"version_before":"1.37","version_after":"1.44".*"result":"updated"' /tmp/station.jsonl &&
    grep -q '"serial":"ST-B".*"result":"failed","error":"Programming failure, Device reports 5 error"' /tmp/station.jsonl &&
    grep -q '"serial":"ST-A".*"version_before":"1.44","version_after":"1.44".*"result":"up_to_date"' /tmp/station.jsonl &&
    grep -q '"serial":"ST-C".*"version_before":"1.37","version_after":"1.44".*"result":"updated"' /tmp/station.jsonl; then
    pass "station: four insertions, four records (ST-A updated, ST-B failed at block 5, ST-A again up to date," \
      "ST-C updated through a SIGTERM), exit 0, chain intact"
  else
    fail "station (exit $rc, verify $vrc, $records records)"
  fi
  station_verdicts station a1 c1
  kill "$b" "$a2" "$c" 2>/dev/null
  unplug_all
}

# The Windows command line under wine64, through Wine's HID stack (its
# winebus service on udev and hidraw) against a fresh device at 1.37. Wine
# and everything it needs come from the host's root, mounted read-only; the
# Wine prefix is the one writable share.
wine_checks() {
  unplug_all

  mkdir -p /host
  # Wine maps its DLLs and the programs into memory: the read-only root is
  # cached (it does not change under us), the prefix supports shared maps.
  opts=trans=virtio,version=9p2000.L,msize=262144
  mount -t 9p -o "$opts,ro,cache=loose" hostroot /host || { fail "wine: cannot mount the host's root"; return; }
  mount -t proc proc /host/proc
  mount -t sysfs sysfs /host/sys
  mount -t devtmpfs devtmpfs /host/dev
  mkdir -p /host/dev/shm /host/dev/pts
  mount -t tmpfs tmpfs /host/dev/shm
  mount -t devpts devpts /host/dev/pts
  mount -t tmpfs tmpfs /host/tmp
  mkdir -p "/host$WINE_RUN_DIR"
  mount -t 9p -o "$opts,cache=mmap" winerun "/host$WINE_RUN_DIR" ||
    { fail "wine: cannot mount the Wine prefix"; return; }
  # Wine maps the program into memory; from the share without a page cache
  # that ends in a crash in its loader, so the program runs from the tmpfs.
  cp "/host$WINE_RUN_DIR/tolv-update.exe" "/host$WINE_EXE" || { fail "wine: cannot copy the program"; return; }
  # udev keeps its database under /run; Wine's HID bus learns of devices
  # arriving and leaving only from udev.
  mount -t tmpfs tmpfs /host/run
  chroot /host /lib/systemd/systemd-udevd --daemon >/tmp/udevd.log 2>&1 ||
    { fail "wine: systemd-udevd did not start: $(cat /tmp/udevd.log)"; return; }

  # Every Wine run is bounded: a hang fails its check instead of the VM.
  w() {
    t0=$(cut -d' ' -f1 /proc/uptime)
    timeout "$WINE_STEP_TIMEOUT" chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp \
      WINEPREFIX="$WINE_PREFIX" WINEDEBUG="$WINE_DEBUG" WINEDLLOVERRIDES=mscoree,mshtml= \
      /usr/lib/wine/wine64 "$WINE_EXE" "$@"
    wrc=$?
    echo "RIG INFO: wine tolv-update.exe $1: exit $wrc after" \
      "$(echo "$t0 $(cut -d' ' -f1 /proc/uptime)" | awk '{printf "%.1f", $2 - $1}') s" >&2
    return $wrc
  }
  if [ -n "${WINE_TRACE:-}" ]; then
    start_wine_trace
  fi
  if [ "${WINE_SHELF_ONLY:-0}" = 1 ]; then
    # Wine comes up (its services, the HID bus) before the shelf is timed.
    [ -n "${WINE_TRACE:-}" ] || w list >/dev/null 2>&1
    wine_shelf_checks
    chroot /host /usr/lib/wine/wineserver -k 2>/dev/null
    return
  fi
  /rig/usbip-hid-device --image /rig/image.bin --result /tmp/device-result-wine 2>/tmp/device-wine.log &
  device_pid=$!
  wait_node 200 >/dev/null || { fail "wine: no hidraw node for the fresh device"; return; }
  # (udevadm settle refuses to work in a chroot; udevd has had the device's
  # events while the node appeared.)
  sleep 2

  # The first start brings Wine up (its services, the HID bus); the device
  # shows once winebus has seen it.
  i=0
  while [ $i -lt 6 ]; do
    w list >/tmp/wlist.out 2>&1
    grep -q 'f055:1023' /tmp/wlist.out && break
    show /tmp/wlist.out
    sleep 5
    i=$((i + 1))
  done
  show /tmp/wlist.out
  # Wine gives no location, and "0000" for a device without a serial number.
  tr -d '\r' </tmp/wlist.out | grep -q 'f055:1023  release 0x0137  usage 0x0000  location -  serial 0000  accepted$' &&
    pass "wine list: f055:1023 release 0x0137, no location, serial 0000, accepted" || fail "wine list"
  if [ "${WINE_WAKE_ONLY:-0}" = 1 ]; then
    unplug_device
    wine_wake_checks
    chroot /host /usr/lib/wine/wineserver -k 2>/dev/null
    return
  fi

  w status >/tmp/wstatus.out 2>&1
  rc=$?
  tr -d '\r' </tmp/wstatus.out >/tmp/wstatus.txt
  show /tmp/wstatus.txt
  if [ $rc -eq 0 ] && grep -q ' 1\.37$' /tmp/wstatus.txt && grep -qx 'FW ready to update' /tmp/wstatus.txt; then
    pass "wine status: 1.37, FW ready to update"
  else fail "wine status before the update (exit $rc)"; fi

  start=$(cut -d' ' -f1 /proc/uptime)
  # Recorded in the guest's /tmp (the host's, in the chroot), then kept
  # with the others.
  name=wine-kind3-update
  w $(listed $name 2) $(listed $name 4) --record "Z:\\tmp\\$name.jsonl" >/tmp/wupdate.out 2>/tmp/wupdate.err
  rc=$?
  end=$(cut -d' ' -f1 /proc/uptime)
  tr -d '\r' </tmp/wupdate.out >/tmp/wupdate.txt
  cp /tmp/wupdate.txt /out/$name.stdout
  echo $rc >/out/$name.exit
  cp /host/tmp/$name.jsonl /out/$name.jsonl 2>/dev/null || fail "wine update: no recording"
  [ -s /out/$name.jsonl ] && pass "recording $name: exit $rc, $(grep -c '' /out/$name.jsonl) lines"
  show /tmp/wupdate.txt
  show /tmp/wupdate.err
  last2=$(tail -n 2 /tmp/wupdate.txt)
  if [ $rc -eq 0 ] && [ "$last2" = "$want2" ]; then
    pass "wine update: exit 0, ends with FW Version 1.44 / FW up to date ($(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s)"
  else fail "wine update (exit $rc)"; fi

  if grep -q '^IMAGE OK' /tmp/device-result-wine 2>/dev/null; then
    pass "wine device: $(sed 's/^IMAGE OK //' /tmp/device-result-wine)"
  else fail "wine device: $(cat /tmp/device-result-wine 2>/dev/null || echo 'no verdict on the image')"; fi

  wine_shelf_checks
  wine_station_checks
  unplug_all
  wine_wake_checks
  chroot /host /usr/lib/wine/wineserver -k 2>/dev/null
  if [ "$failed" -ne 0 ]; then
    echo "---- device log (wine) ----"
    tail -n 30 /tmp/device-wine.log
  fi
}

# The station under Wine: two devices with serial numbers (Wine gives no
# location) plugged in after it started; it is stopped with SIGTERM once both
# are recorded. The ledger lives in the guest's /tmp (the host's, in the chroot).
wine_station_checks() {
  unplug_all
  rm -f /host/tmp/wstation.jsonl /tmp/station-w*
  timeout 600 chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp \
    WINEPREFIX="$WINE_PREFIX" WINEDEBUG="$WINE_DEBUG" WINEDLLOVERRIDES=mscoree,mshtml= \
    /usr/lib/wine/wine64 "$WINE_EXE" station --ledger 'Z:\tmp\wstation.jsonl' --name wine --reboot-timeout 120 \
    >/tmp/wstation.out 2>/tmp/wstation.err &
  wpid=$!
  sleep 5
  # Wine's HID bus loses track when two devices leave it within a few
  # seconds (tools/kernel-rig/README.md): the second device comes 4 s after
  # the first and restarts 8 s later after its update.
  wa=$(station_device 0 WS-A wa --restart-after-ms 300)
  sleep 4
  wb=$(station_device 1 WS-B wb --restart-after-ms 8300)
  i=0
  while [ "$(lines_in /host/tmp/wstation.jsonl)" -lt 2 ] && [ $i -lt 2400 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  # Both records are on the disk by now; how Wine ends the program on
  # SIGTERM is Wine's business, so its exit code is only shown.
  kill -TERM "$wpid"
  wait "$wpid"
  rc=$?
  tr -d '\r' </tmp/wstation.out >/tmp/wstation.txt
  show /tmp/wstation.txt
  show /tmp/wstation.err
  show /host/tmp/wstation.jsonl
  /rig/tolv-update ledger verify /host/tmp/wstation.jsonl >/tmp/wstation-verify.out 2>&1
  vrc=$?
  show /tmp/wstation-verify.out
  if [ $vrc -eq 0 ] && [ "$(lines_in /host/tmp/wstation.jsonl)" -eq 2 ] &&
    grep -q '"serial":"WS-A".*"result":"updated"' /host/tmp/wstation.jsonl &&
    grep -q '"serial":"WS-B".*"result":"updated"' /host/tmp/wstation.jsonl; then
    pass "wine station: WS-A and WS-B updated, one record each, the chain (verified on Linux) intact"
  else
    fail "wine station (exit $rc, verify $vrc)"
  fi
  station_verdicts "wine station" wa wb
  # One at a time, as the Wine shelf's devices are.
  shelf_pids="$wa $wb"
  unplug_all 4
}

# What Wine's HID bus does, next to what udev tells it: a wineserver that
# stays up (so that Wine's services, the bus among them, keep running between
# the commands), started by a first command with WINE_TRACE as its WINEDEBUG;
# the services inherit it and its stderr. Both logs land in the run's Wine
# folder, which the host keeps.
start_wine_trace() {
  chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp WINEPREFIX="$WINE_PREFIX" \
    /usr/lib/wine/wineserver -p
  chroot /host /bin/sh -c "SYSTEMD_IGNORE_CHROOT=1 exec udevadm monitor --kernel --udev --property >$WINE_RUN_DIR/udev-monitor.log 2>&1" &
  chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp WINEPREFIX="$WINE_PREFIX" WINEDEBUG="$WINE_TRACE" \
    WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64 "$WINE_EXE" list >/dev/null \
    2>>"/host$WINE_RUN_DIR/wine-trace.log"
  echo "RIG INFO: tracing Wine ($WINE_TRACE) and udev into the run's Wine folder"
}

# A shelf under Wine: Wine gives no location, so only serial numbers tell
# the devices apart (and "0000" for each device without one). WINE_SHELF_RUNS
# times over, each on three fresh devices: a flaky restart shows in a loop.
wine_shelf_checks() {
  run=1
  while [ "$run" -le "${WINE_SHELF_RUNS:-1}" ]; do
    [ "${WINE_SHELF_RUNS:-1}" -gt 1 ] && echo "RIG INFO: wine shelf, run $run of $WINE_SHELF_RUNS"
    wine_shelf_once
    run=$((run + 1))
  done
}

# Wine 8.0's HID bus loses track of its devices when one leaves while Wine
# has not yet finished taking away another that left before it: the one that
# left stays listed with a dead node, or no device that arrives afterwards is
# listed, until Wine's services start again. Wine takes a device away on the
# same thread that installs the ones arriving, which in this guest takes up
# to 4 s per device the first time it sees it. The three devices finish
# their downloads within a few milliseconds of each other, so here they
# restart 8 s apart and are unplugged 4 s apart; the Linux shelf restarts
# them at once.
wine_shelf_once() {
  unplug_all 4
  rm -f /tmp/shelf-wine-*
  shelf_restart_gap_ms=8000
  start_shelf wine RIG-A RIG-B RIG-C
  shelf_started=$?
  shelf_restart_gap_ms=0
  if [ $shelf_started -eq 0 ]; then
    # Wine's HID bus takes its time to see all three.
    i=0
    while [ $i -lt 6 ]; do
      sleep 2
      w list >/tmp/wshelf-list.out 2>&1
      tr -d '\r' </tmp/wshelf-list.out >/tmp/wshelf-list.txt
      [ "$(grep -c 'f055:1023' /tmp/wshelf-list.txt)" -ge 3 ] && break
      i=$((i + 1))
    done
    show /tmp/wshelf-list.txt
    if [ "$(grep -c 'f055:1023  release 0x0137  usage 0x0000  location -  serial RIG-[ABC]  ' /tmp/wshelf-list.txt)" -eq 3 ]; then
      pass "wine shelf list: no location, serials RIG-A, RIG-B, RIG-C"
    else fail "wine shelf list"; fi
    start=$(cut -d' ' -f1 /proc/uptime)
    # Traced, the command also says which of its system calls failed (the
    # connection monitors' reads among them).
    verbose=""
    [ -n "${WINE_TRACE:-}" ] && verbose=--verbose
    w update --all --reboot-timeout 120 $verbose >/tmp/wshelf.out 2>/tmp/wshelf.err
    rc=$?
    end=$(cut -d' ' -f1 /proc/uptime)
    tr -d '\r' </tmp/wshelf.out | grep -v 'Progress: ' >/tmp/wshelf.txt
    show /tmp/wshelf.txt
    show /tmp/wshelf.err
    if [ $rc -eq 0 ] && [ "$(grep -c '^RIG-[ABC] .*  updated$' /tmp/wshelf.txt)" -eq 3 ]; then
      pass "wine update --all: exit 0, three devices updated ($(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s)"
    else fail "wine update --all (exit $rc)"; fi
    shelf_verdicts wine "wine shelf"
    # What the devices did, when the update did not end well, which node
    # each came back at, and what Wine lists now.
    if [ $rc -ne 0 ]; then
      for port in 0 1 2; do
        echo "---- device on port $port (wine shelf) ----"
        tail -n 12 /tmp/shelf-wine-$port.log
      done
      for n in /sys/class/hidraw/hidraw*; do
        echo "RIG INFO: ${n##*/}: $(grep HID_UNIQ "$n/device/uevent") at $(basename "$(readlink -f "$n/device/../..")")"
      done
      w list >/tmp/wshelf-after.out 2>&1
      tr -d '\r' </tmp/wshelf-after.out | sed 's/^/    | after: /'
    fi
  else fail "wine shelf: three hidraw nodes"; fi
}

for m in $(cat /rig/modules.order); do
  insmod "/rig/modules/$m" || fail "insmod $m"
done
[ -e /sys/devices/platform/vhci_hcd.0/attach ] || { fail "vhci-hcd has no attach file"; finish; }
# The host's folder for the recordings.
mkdir -p /out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rigout /out || fail "cannot mount the recordings' share"

# Only the Wine shelf, as often as asked: how a flaky restart is chased.
if [ -f /rig/wine.env ] && . /rig/wine.env && [ "${WINE_SHELF_ONLY:-0}" = 1 ]; then
  wine_checks
  finish
fi

/rig/usbip-hid-device --image /rig/image.bin --result /tmp/device-result 2>/tmp/device.log &
device_pid=$!

node=$(wait_node 200) || { fail "no hidraw node 20 s after plugging the device in"; finish; }
echo "RIG INFO: device at $node, $(cat /sys/class/hidraw/${node#/dev/}/device/uevent | grep HID_ID)," \
  "bcdDevice $(cat /sys/class/hidraw/${node#/dev/}/device/../../bcdDevice)"

/rig/hidraw-probe features "$node" >/tmp/probe.out 2>&1
rc=$?
cat /tmp/probe.out
if [ $rc -eq 0 ]; then pass "feature set/get through hidraw: 40 bytes, reply from byte 1"
else fail "feature set/get through hidraw (exit $rc)"; fi

/rig/tolv-update list >/tmp/list.out 2>&1
rc=$?
show /tmp/list.out
if [ $rc -eq 0 ] && grep -q "^$node  f055:1023  release 0x0137  usage 0x0000  location 1-1  serial -  accepted$" /tmp/list.out; then
  pass "list: $node f055:1023 release 0x0137 at 1-1, no serial, accepted"
else fail "list (exit $rc)"; fi

/rig/tolv-update status >/tmp/status.out 2>&1
rc=$?
show /tmp/status.out
if [ $rc -eq 0 ] && grep -q ' 1\.37$' /tmp/status.out && grep -qx 'FW ready to update' /tmp/status.out; then
  pass "status: 1.37, FW ready to update"
else fail "status before the update (exit $rc)"; fi

# The program carries the maker's folder the run made: its digests, as it
# lists them, are sha256sum's of those files, and it names the set.
/rig/tolv-update images --json >/tmp/images.out 2>&1
rc=$?
grep -oE '"(id|sha256)": "?[0-9a-f]+' /tmp/images.out | sed -E 's/^.*: "?//' | paste -d' ' - - | sort -n >/tmp/images.got
(cd /rig/images && sha256sum image_*.bin) | sed -E 's/^([0-9a-f]+)  image_([0-9]+)\.bin$/\2 \1/' | sort -n >/tmp/images.want
/rig/tolv-update --version >/tmp/version.out 2>&1
if [ $rc -eq 0 ] && [ "$(wc -l </tmp/images.got)" -eq 8 ] && cmp -s /tmp/images.got /tmp/images.want &&
  grep -qx "firmware images: the maker's set" /tmp/version.out; then
  pass "images: the maker's set, eight digests equal to sha256sum of the maker's files"
else
  show /tmp/images.out
  show /tmp/version.out
  fail "images (exit $rc)"
fi

start=$(cut -d' ' -f1 /proc/uptime)
record kernel-kind3-update
rc=$?
cp /out/kernel-kind3-update.stdout /tmp/update.out
cp /out/kernel-kind3-update.stderr /tmp/update.err
end=$(cut -d' ' -f1 /proc/uptime)
show /tmp/update.out
show /tmp/update.err
last2=$(tail -n 2 /tmp/update.out)
want2=$(printf 'Device Connected - FW Version:  1.44\nFW up to date')
if [ $rc -eq 0 ] && [ "$last2" = "$want2" ]; then
  pass "update: exit 0, ends with FW Version 1.44 / FW up to date ($(echo "$start $end" | awk '{printf "%.1f", $2 - $1}') s)"
else fail "update (exit $rc)"; fi

if grep -q '^IMAGE OK' /tmp/device-result 2>/dev/null; then
  pass "device: $(sed 's/^IMAGE OK //' /tmp/device-result)"
else fail "device: $(cat /tmp/device-result 2>/dev/null || echo 'no verdict on the image')"; fi

node=$(wait_node 50) || { fail "no hidraw node after the update"; finish; }
/rig/tolv-update status >/tmp/status2.out 2>&1
rc=$?
show /tmp/status2.out
if [ $rc -eq 0 ] && grep -q ' 1\.44$' /tmp/status2.out && grep -qx 'FW up to date' /tmp/status2.out; then
  pass "status after the update: 1.44, FW up to date"
else fail "status after the update (exit $rc)"; fi

/rig/hidraw-probe unplug "$node" 0 >/tmp/unplug.out 2>&1
rc=$?
cat /tmp/unplug.out
if [ $rc -eq 0 ]; then pass "unplug: blocked read fails with EIO, ioctl with ENODEV, node removed"
else fail "unplug behaviour (exit $rc)"; fi

short_reply_checks
recorded_runs
shelf_checks
term_checks
station_checks
. /rig/restart-checks.sh && restart_checks
[ -f /rig/wine.env ] && . /rig/wine.env && wine_checks
[ -f /rig/central-guest.sh ] && . /rig/central-guest.sh && central_checks
finish
