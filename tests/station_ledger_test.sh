#!/bin/bash
# The ledger against what a production line does to it: a station killed at
# any moment (kill -9) and started again, and a disk that fills up.
# usage: station_ledger_test.sh TOLV_UPDATE
set -uo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
up_to_date='rel=0x0144'

# --- killed at random moments, then started again -------------------------
# Four ports, a device already up to date plugged into each every 200 ms:
# about twenty insertions a second, each written as it ends.
ledger="$tmp/killed.jsonl"
scenario="port=0,serial=A#,$up_to_date,leave=150,repeat=500:200;port=1,serial=B#,$up_to_date,at=50,leave=200,repeat=500:200"
scenario+=";port=2,serial=C#,$up_to_date,at=100,leave=250,repeat=500:200;port=3,serial=D#,$up_to_date,at=150,leave=300,repeat=500:200"
: >"$tmp/kept"  # the intact records after the last kill
rounds=0
records=0
while [ "$records" -lt 60 ] && [ "$rounds" -lt 40 ]; do
    rounds=$((rounds + 1))
    "$tool" station --ledger "$ledger" --quiet --simulate "$scenario" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    sleep "0.$((RANDOM % 9 + 2))"
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    # Everything kept before is still there, byte for byte.
    cmp -s -n "$(stat -c %s "$tmp/kept")" "$tmp/kept" "$ledger" ||
        fail "round $rounds: records written before the kill were lost or changed"
    verify=$("$tool" ledger verify "$ledger")
    rc=$?
    if [ "$rc" -ne 0 ]; then
        # Only a last line cut short by the kill may be wrong.
        grep -q 'the last line was cut short' <<<"$verify" || fail "round $rounds: $verify"
        echo "round $rounds: $verify"
    fi
    # The lines that end in a newline; a torn one is cut off at the next start.
    records=$(grep -c '' "$ledger" || true)
    head -n "$records" "$ledger" >"$tmp/kept"
    [ -z "$(tail -c 1 "$tmp/kept")" ] || head -n "$((records - 1))" "$ledger" >"$tmp/kept"
done
[ "$records" -ge 60 ] || fail "only $records records after $rounds rounds"
# A last start that is let end: the chain is whole.
"$tool" station --ledger "$ledger" --quiet --simulate "$scenario" >"$tmp/out" 2>"$tmp/err" &
pid=$!
sleep 1
kill -TERM "$pid"
wait "$pid" || fail "the station did not end with exit 0 on SIGTERM: $(cat "$tmp/err")"
"$tool" ledger verify "$ledger" >"$tmp/verify" || fail "after the last start: $(cat "$tmp/verify")"
echo "killed $rounds times: $(cat "$tmp/verify")"

# --- a full disk ----------------------------------------------------------
# Room for about one record: the second write fails. The station takes no
# new device, lets the download that runs finish, writes every record it
# could not keep on stderr and ends with exit 1.
ledger="$tmp/full.jsonl"
scenario="serial=FIRST,$up_to_date;serial=SECOND,$up_to_date,at=1500;pid=0x1001,class=none,rel=0x0203,serial=LONG,at=1000"
# The limit holds for every file the station writes: its output goes
# through pipes, to files written by processes without it.
prlimit --fsize=900 -- "$tool" station --ledger "$ledger" --quiet --simulate "$scenario" \
    > >(cat >"$tmp/out") 2> >(cat >"$tmp/err") &
pid=$!
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fail "the station went on with a full disk"; fi
wait "$pid"
rc=$?
sleep 0.2  # the two readers write what they have
[ "$rc" -eq 1 ] || fail "exit $rc with a full disk, not 1: $(cat "$tmp/err")"
grep -q "error: the ledger $ledger could not be written: File too large" "$tmp/err" || fail "no plain words: $(cat "$tmp/err")"
"$tool" ledger verify "$ledger" >"$tmp/verify" || fail "the full ledger is broken: $(cat "$tmp/verify")"
written=$(grep -c '' "$ledger")
unwritten=$(grep -c '^tolv-update: not written to the ledger: {' "$tmp/err")
[ "$written" -ge 1 ] || fail "nothing was written"
[ $((written + unwritten)) -eq 3 ] || fail "$written written and $unwritten on stderr, of 3 insertions: $(cat "$tmp/err")"
grep -q '"serial":"LONG".*"result":"updated"' "$tmp/err" "$ledger" || fail "the running download was not let finish"
echo "full disk: $written written, $unwritten on stderr, exit 1"
