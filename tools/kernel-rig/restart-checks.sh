# Sourced by the test VM's /init (init.sh), which provides pass, fail, show,
# lines_in, ledger_has, station_device, station_verdicts and unplug_all.
#
# A station's records and lines are about the device they name, as a real
# kernel tells what was plugged in where:
# - a device pulled out while it restarts, and another plugged into its port:
#   the first fails on its own, the second is an insertion of its own, sent
#   nothing;
# - a second Ctrl-C once the finish went out: the record says the device holds
#   the whole image and only the wait for its restart was cut short; no device
#   holds a partial image, so the station ends with exit 0.

# Waits up to 60 s for a line of the station's JSON events matching $1.
station_event() {
  i=0
  while ! grep -q "$1" /tmp/station.json 2>/dev/null && [ $i -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  grep -q "$1" /tmp/station.json 2>/dev/null
}

restart_checks() {
  unplug_all
  rm -f /tmp/station.jsonl /tmp/station-* /tmp/station.json
  /rig/tolv-update station --ledger /tmp/station.jsonl --name rig --json --reboot-timeout 5 \
    >/tmp/station.json 2>/tmp/station.err &
  station_pid=$!
  sleep 1
  first=$(station_device 0 RS-A ra)
  # Gone for its restart (it comes back a second later): pulled out for good
  # before that, and another device plugged in at its port.
  station_event '"device":"RS-A","event":"lost"' || fail "restart: RS-A never restarted"
  kill "$first" 2>/dev/null
  echo 0 >/sys/devices/platform/vhci_hcd.0/detach 2>/dev/null
  sleep 0.5
  second=$(station_device 0 RS-B rb --release 0x0144)
  ledger_has 2 || { fail "restart: no record for both devices"; show /tmp/station.err; }
  kill -TERM "$station_pid"
  wait "$station_pid"
  rc=$?
  grep -v '"event":"progress"' /tmp/station.json >/tmp/restart-events.out
  show /tmp/restart-events.out
  show /tmp/station.jsonl
  records=$(lines_in /tmp/station.jsonl)
  if [ $rc -eq 0 ] && [ "$records" -eq 2 ] &&
    sed -n 1p /tmp/station.jsonl |
    grep -q '"location":"1-1","serial":"RS-A".*"image_id":[0-9].*"result":"failed","error":"the device did not come back' &&
    sed -n 2p /tmp/station.jsonl | grep -q '"location":"1-1","serial":"RS-B".*"image_id":null.*"result":"up_to_date"' &&
    grep '"event":"result"' /tmp/station.json | sed -n 1p | grep -q '"device":"RS-A".*"result":"failed"' &&
    grep '"event":"result"' /tmp/station.json | sed -n 2p | grep -q '"device":"RS-B".*"result":"up_to_date"' &&
    ! grep -qE 'block|commit|finish' /tmp/station-rb.log; then
    pass "restart: RS-A pulled out while it restarted failed on its own; RS-B at its port is its own insertion," \
      "up to date and sent nothing"
  else
    fail "restart: pulled out while it restarted, another at its port (exit $rc, $records records)"
  fi
  station_verdicts "restart: pulled out while it restarted" ra
  kill "$second" 2>/dev/null
  unplug_all

  rm -f /tmp/station.jsonl /tmp/station-* /tmp/station.json
  /rig/tolv-update station --ledger /tmp/station.jsonl --name rig --json --reboot-timeout 30 \
    >/tmp/station.json 2>/tmp/station.err &
  station_pid=$!
  sleep 1
  third=$(station_device 0 RS-C rc)
  station_event '"device":"RS-C","event":"lost"' || fail "second Ctrl-C: RS-C never restarted"
  kill -INT "$station_pid"
  sleep 0.1
  kill -INT "$station_pid"
  wait "$station_pid"
  rc=$?
  grep -v '"event":"progress"' /tmp/station.json >/tmp/restart-events.out
  show /tmp/restart-events.out
  show /tmp/station.err
  show /tmp/station.jsonl
  records=$(lines_in /tmp/station.jsonl)
  if [ $rc -eq 0 ] && [ "$records" -eq 1 ] &&
    grep -q '"serial":"RS-C".*"image_id":[0-9].*"result":"interrupted","error":"the firmware was sent and the device is restarting' \
      /tmp/station.jsonl &&
    grep '"event":"result"' /tmp/station.json | grep -q '"device":"RS-C".*"result":"interrupted"'; then
    pass "second Ctrl-C after the finish: RS-C's record says the whole image was sent, exit 0"
  else
    fail "second Ctrl-C after the finish (exit $rc, $records records)"
  fi
  station_verdicts "second Ctrl-C after the finish" rc
  kill "$third" 2>/dev/null
  unplug_all
}
