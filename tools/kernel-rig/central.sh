# The station forwarding its ledger to a central PostgreSQL on the host:
# sourced by `run` once the initramfs folder exists and before its modules
# are packed. Builds a dynamic tolv-update (the static one has no PostgreSQL
# client: Debian's libpq cannot be linked statically) with the same maker's
# folder, starts a server on the host (stopped when `run` ends, whatever
# happens), makes the station's role and database, and gives the guest a
# network card (QEMU's user network: the host's 127.0.0.1 is 10.0.2.2 to the
# guest) and a password file. The guest's part is central-guest.sh; once the
# VM has passed, central_verify compares the database with the ledger the
# guest copied out.
echo "kernel-test: building tolv-update (dynamic, with the PostgreSQL client) with the maker's images"
cmake -S "$root" -B "$out/cmake-central" -DCMAKE_BUILD_TYPE=Release -DTOLV_BUILD_TESTS=OFF \
  -DTOLV_FIRMWARE_DIR="$makers" >"$out/cmake-central.log" 2>&1 || { cat "$out/cmake-central.log"; exit 1; }
cmake --build "$out/cmake-central" -j "$jobs" --target tolv-update >>"$out/cmake-central.log" 2>&1 ||
  { tail -n 40 "$out/cmake-central.log"; exit 1; }
central_tool="$out/cmake-central/bin/tolv-update"

central_pg="$out/central-pg"
pg_server() { bash "$root/tests/support/pg_server.sh" "$@"; }
central_stop() { pg_server stop "$central_pg" 2>/dev/null || true; }
trap central_stop EXIT
central_stop
mkdir -p "$out"
# The server runs as nobody when `run` is root: its folder must be reachable.
chmod 755 "$out"
central_admin="$(pg_server start "$central_pg") dbname=line" || { echo "kernel-test: no PostgreSQL server" >&2; exit 1; }
central_port="$(cat "$central_pg/port")"
central_password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
pg_server sql "$central_pg" postgres "CREATE DATABASE line" >/dev/null
"$central_tool" ledger init-central "$central_admin" >/dev/null
pg_server sql "$central_pg" line "CREATE ROLE station LOGIN PASSWORD '$central_password';
  GRANT USAGE ON SCHEMA tolv TO station; GRANT SELECT ON tolv.schema_version TO station;
  GRANT SELECT, INSERT ON tolv.records TO station" >/dev/null

install -m 0755 "$central_tool" "$initrd/rig/tolv-update-central"
install -m 0644 "$rig/central-guest.sh" "$initrd/rig/central-guest.sh"
# libpq reads a password file only when nobody else may read it.
(umask 077 && echo "10.0.2.2:$central_port:line:station:$central_password" >"$initrd/rig/central.pgpass")
echo "CENTRAL_CONNINFO='host=10.0.2.2 port=$central_port dbname=line user=station'" >"$initrd/rig/central.env"
wanted+=(drivers/net/virtio_net)
central_qemu=(-nic user,model=virtio-net-pci)
# The dynamic program runs in a chroot of the host's root, which the Wine
# checks share already.
[ "$wine_checks" = 1 ] ||
  central_qemu+=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap")

# The rows the station sent equal the ledger the guest kept, record for record.
central_verify() {
  local ledger="$recorded/central/ledger.jsonl"
  if [ -s "$ledger" ] &&
    "$central_tool" ledger verify --central "$central_admin" --station kernel-line "$ledger" \
      >"$out/central-verify.out" 2>&1; then
    echo "kernel-test: central: the database holds kernel-line's $(grep -c '' "$ledger") records, equal to the guest's ledger"
  else
    sed 's/^/    | /' "$out/central-verify.out" 2>/dev/null
    echo "kernel-test: FAILED: the central database does not match the guest's ledger ($ledger)"
    exit 1
  fi
}
