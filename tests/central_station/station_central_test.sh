#!/usr/bin/env bash
# `tolv-update station --central` as a line runs it: sixteen stations into
# one database; the database stopped and started again under a running
# station; a station killed at random moments and started again. Every
# record arrives once, every chain verifies in the database, the database
# equals the stations' ledgers, and no station waited for the database.
#
# usage: station_central_test.sh TOLV_UPDATE
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
pg_script="$here/../support/pg_server.sh"
pg() { bash "$pg_script" "$@"; }
tmp=$(mktemp -d)
chmod 755 "$tmp"  # the server runs as nobody when the test is root
db="$tmp/pg"
cleanup() {
    kill -9 $(jobs -p) 2>/dev/null
    wait 2>/dev/null
    pg stop "$db" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
server=$(pg start "$db") || fail "no PostgreSQL server"
pg sql "$db" postgres "CREATE DATABASE line" >/dev/null || fail "no database"
central="$server dbname=line"
"$tool" ledger init-central "$central" >/dev/null || fail "init-central"
sql() { pg sql "$db" line "$@"; }

# Ten ports, a device already up to date plugged into each every 100 ms.
up_to_date='rel=0x0144'
busy=""
for p in 0 1 2 3 4 5 6 7 8 9; do
    busy+="${busy:+;}port=$p,serial=P$p-#,$up_to_date,at=$((p * 10)),leave=$((p * 10 + 70)),repeat=1000:100"
done

records() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# FILE N: waits (up to 60 s) until FILE holds N records.
wait_records() {
    for _ in $(seq 1 600); do [ "$(records "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    fail "$1 holds $(records "$1") records, not $2: $(tail -3 "${1%.jsonl}.err")"
}
# The database holds every record of the ledger once, as the ledger has it.
same_as_ledger() {  # LEDGER STATION
    out=$("$tool" ledger verify --central "$central" --station "$2" "$1" 2>&1) || fail "$2: $out"
    [ "$(sql "SELECT count(*) FROM tolv.records WHERE station = '$2'")" = "$(records "$1")" ] ||
        fail "$2: the database holds $(sql "SELECT count(*) FROM tolv.records WHERE station = '$2'") records, the ledger $(records "$1")"
}

# --- sixteen stations, 500 insertions each --------------------------------
pids=()
for s in $(seq 1 16); do
    "$tool" station --simulate "$busy" --ledger "$tmp/st$s.jsonl" --name "st$s" --central "$central" --quiet \
        >"$tmp/st$s.out" 2>"$tmp/st$s.err" &
    pids+=($!)
done
for s in $(seq 1 16); do wait_records "$tmp/st$s.jsonl" 500; done
kill -TERM "${pids[@]}"
for pid in "${pids[@]}"; do wait "$pid" || fail "a station ended with $?"; done
for s in $(seq 1 16); do
    grep -q "not yet sent" "$tmp/st$s.err" && fail "st$s left records unsent: $(cat "$tmp/st$s.err")"
    same_as_ledger "$tmp/st$s.jsonl" "st$s"
done
out=$("$tool" ledger verify --central "$central" 2>&1) || fail "the database's chains: $out"
[ "$(sql "SELECT count(DISTINCT station) FROM tolv.records")" = 16 ] || fail "not sixteen stations"

# --- the database stopped under a running station, then started again ----
ledger="$tmp/outage.jsonl"
"$tool" station --simulate "$busy" --ledger "$ledger" --name outage --central "$central" --quiet \
    >"$tmp/outage.out" 2>"$tmp/outage.err" &
pid=$!
wait_records "$ledger" 50
as_server=()
[ "$(id -u)" -eq 0 ] && as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
"${as_server[@]}" "$bin/pg_ctl" -D "$db/data" -m fast stop >/dev/null 2>&1 || fail "the server would not stop"
before=$(records "$ledger")
# The station goes on while the database is away: a hundred insertions more.
wait_records "$ledger" $((before + 100))
grep -q "the central database cannot be reached" "$tmp/outage.err" || fail "the outage was not said: $(cat "$tmp/outage.err")"
"${as_server[@]}" "$bin/pg_ctl" -D "$db/data" -l "$db/server.log" -w -t 60 \
    -o "-p $(cat "$db/port") -k $db -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1 ||
    fail "the server would not start again"
for _ in $(seq 1 100); do grep -q "reachable again" "$tmp/outage.err" && break; sleep 0.1; done
grep -q "the central database is reachable again" "$tmp/outage.err" || fail "the return was not said: $(cat "$tmp/outage.err")"
[ "$(grep -c "cannot be reached" "$tmp/outage.err")" = 1 ] || fail "the outage said more than once: $(cat "$tmp/outage.err")"
kill -TERM "$pid"
wait "$pid" || fail "the station ended with $?"
same_as_ledger "$ledger" outage

# --- killed at random moments and started again ---------------------------
ledger="$tmp/killed.jsonl"
for round in $(seq 1 8); do
    "$tool" station --simulate "$busy" --ledger "$ledger" --name killed --central "$central" --quiet \
        >"$tmp/killed.out" 2>"$tmp/killed.err" &
    pid=$!
    sleep "0.$((RANDOM % 7 + 3))"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
done
"$tool" station --simulate "$busy" --ledger "$ledger" --name killed --central "$central" --quiet \
    >"$tmp/killed.out" 2>"$tmp/killed.err" &
pid=$!
sleep 1
kill -TERM "$pid"
wait "$pid" || fail "the last start ended with $?: $(cat "$tmp/killed.err")"
[ "$(records "$ledger")" -gt 20 ] || fail "only $(records "$ledger") records after the kills"
same_as_ledger "$ledger" killed
echo "ok: 16 stations x 500, an outage, 8 kills"
