# Sourced by the test VM's /init (init.sh) after the other checks; uses its
# pass, fail, show, lines_in, station_device, station_verdicts and unplug_all.
#
# The station as a line runs it: the dynamic tolv-update (with the PostgreSQL
# client) in a chroot of the host's root, with the guest's /dev, /sys and
# /proc, sending each record to the server on the host (10.0.2.2 over QEMU's
# user network) as `station` with the password from PGPASSFILE. Three
# insertions: one updated, one failing at block 5, one already up to date.
# The database must then hold the ledger's records, in the guest's view
# (`ledger verify --central` as the station's role) and in the host's
# (`run`, from the copy of the ledger in the recordings' share).
. /rig/central.env

central_checks() {
  unplug_all
  ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 ||
    { fail "central: no network card"; return; }
  # What the Wine checks mounted already stays.
  mounted() { grep -q " $1 " /proc/mounts; }
  mkdir -p /host
  if ! mounted /host; then
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro,cache=loose hostroot /host ||
      { fail "central: cannot mount the host's root"; return; }
  fi
  for d in proc sys dev; do
    mounted "/host/$d" || mount --bind "/$d" "/host/$d"
  done
  mounted /host/tmp || mount -t tmpfs tmpfs /host/tmp
  # Run from the tmpfs, not the share: the loader maps the program.
  cp /rig/tolv-update-central /host/tmp/tolv-update-central &&
    cp /rig/central.pgpass /host/tmp/central.pgpass && chmod 0600 /host/tmp/central.pgpass ||
    { fail "central: cannot copy the program"; return; }
  rm -f /host/tmp/central.jsonl /tmp/station-k*
  c() {
    chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp PGPASSFILE=/tmp/central.pgpass \
      /tmp/tolv-update-central "$@"
  }
  # Not through c: $! must be the station itself (chroot and env exec it),
  # not a subshell that the SIGTERM below would end instead.
  chroot /host /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp PGPASSFILE=/tmp/central.pgpass \
    /tmp/tolv-update-central station --central "$CENTRAL_CONNINFO" --ledger /tmp/central.jsonl --name kernel-line \
    --json --reboot-timeout 30 >/tmp/central.json 2>/tmp/central.err &
  station_pid=$!
  sleep 1
  ka=$(station_device 0 KL-A ka)
  kb=$(station_device 1 KL-B kb --fail-block 5:5)
  kc=$(station_device 2 KL-C kc --release 0x0144)
  i=0
  while [ "$(lines_in /host/tmp/central.jsonl)" -lt 3 ] && [ $i -lt 900 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  # The records are sent behind the ledger's back: the database catches up
  # within seconds.
  i=0
  until c ledger verify --central "$CENTRAL_CONNINFO" --station kernel-line /tmp/central.jsonl \
    >/tmp/central-verify.out 2>&1 || [ $i -ge 60 ]; do
    sleep 1
    i=$((i + 1))
  done
  kill -TERM "$station_pid"
  wait "$station_pid"
  rc=$?
  c ledger verify --central "$CENTRAL_CONNINFO" --station kernel-line /tmp/central.jsonl \
    >/tmp/central-verify.out 2>&1
  vrc=$?
  grep -v '"event":"progress"' /tmp/central.json >/tmp/central-events.out
  show /tmp/central-events.out
  show /tmp/central.err
  show /host/tmp/central.jsonl
  show /tmp/central-verify.out
  mkdir -p /out/central && cp /host/tmp/central.jsonl /out/central/ledger.jsonl
  records=$(lines_in /host/tmp/central.jsonl)
  if [ $rc -eq 0 ] && [ $vrc -eq 0 ] && [ "$records" -eq 3 ] &&
    grep -q '"serial":"KL-A".*"result":"updated"' /host/tmp/central.jsonl &&
    grep -q '"serial":"KL-B".*"result":"failed"' /host/tmp/central.jsonl &&
    grep -q '"serial":"KL-C".*"result":"up_to_date"' /host/tmp/central.jsonl; then
    pass "central: three insertions sent to the host's database over the network, equal to the ledger, exit 0"
  else
    fail "central: the station sending to the host's database (exit $rc, verify $vrc, $records records)"
  fi
  station_verdicts central ka
  kill "$ka" "$kb" "$kc" 2>/dev/null
  unplug_all
}
