#!/bin/bash
# The ledger against what a production line does to it: a station killed at
# any moment (kill -9) and started again, a file size limit, a disk that
# fills up, and a ledger file removed or rotated while the station runs.
# usage: station_ledger_test.sh TOLV_UPDATE [killed-and-limited|small-disk|taken-away]
set -uo pipefail
tool=$1
part=${2:-killed-and-limited}
# A file system of a few KB is a tmpfs mounted for the test: in a mount
# namespace of its own where one can be made, so that nothing stays mounted
# if the test is killed.
if [ "$part" = small-disk ] && [ -z "${TOLV_LEDGER_TEST_NS:-}" ] && unshare -m --propagation private true 2>/dev/null; then
    exec env TOLV_LEDGER_TEST_NS=1 unshare -m --propagation private "$0" "$@"
fi
tmp=$(mktemp -d)
mounts=()
cleanup() {
    kill -9 $(jobs -p) 2>/dev/null
    wait 2>/dev/null
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
up_to_date='rel=0x0144'
kind2='pid=0x1001,class=none,rel=0x0203'  # an update of about four seconds

# SIZE: a tmpfs of SIZE at $fs; false where none can be mounted.
small_fs() {
    fs=$(mktemp -d "$tmp/fs.XXXX")
    mount -t tmpfs -o "size=$1" tmpfs "$fs" 2>/dev/null || return 1
    mounts+=("$fs")
}

# FILE: the rest of the file system it is on, filled with it.
fill() { dd if=/dev/zero of="$1" bs=4k 2>/dev/null; sync; }

# SECONDS PID: waits for PID to end, at most SECONDS; false when it did not.
wait_end() {
    for _ in $(seq 1 $(($1 * 10))); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}

# FILE TEXT: waits (up to 20 s) until FILE holds TEXT.
wait_for() {
    for _ in $(seq 1 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    fail "'$2' never appeared in $1: $(cat "$1")"
}

# OUT ERR LEDGER: every insertion that ended (a result in the JSON events
# OUT) has its record: in LEDGER with the number the event gives, or on ERR
# as a line that could not be written.
every_end_recorded() {
    local line device seq
    while IFS= read -r line; do
        # A line cut short by a kill says nothing.
        [[ $line =~ \}$ ]] || continue
        [[ $line =~ \"device\":\"([^\"]*)\" ]] || fail "a result without a device: $line"
        device=${BASH_REMATCH[1]}
        if [[ $line =~ \"ledger_seq\":([0-9]+) ]]; then
            seq=${BASH_REMATCH[1]}
            sed -n "${seq}p" "$3" | grep -q "^{\"seq\":$seq,.*\"serial\":\"$device\"" ||
                fail "$device ended as record $seq, which the ledger does not hold: $(sed -n "${seq}p" "$3")"
        else
            grep -q "^tolv-update: not written to the ledger: {.*\"serial\":\"$device\"" "$2" ||
                fail "$device ended with no record, neither in the ledger nor on stderr: $(cat "$2")"
        fi
    done < <(grep '"event":"result"' "$1")
}

# A station that is killed now and then while devices come, on LEDGER; the
# rounds go on until 60 records (UNTIL_FULL: until three starts in a row
# were refused for want of room), at most 40 rounds. Each
# round checks that nothing written before was lost or changed and that
# every insertion that ended has its record; a refused start touches no
# device.
killed_rounds() {
    local ledger=$1 scenario=$2 until_full=$3  # LEDGER SCENARIO UNTIL_FULL
    : >"$tmp/kept"  # the intact records after the last kill
    rounds=0
    records=0
    refused=0
    while [ "$rounds" -lt 40 ]; do
        if [ "$until_full" = yes ]; then [ "$refused" -lt 3 ] || break; else [ "$records" -lt 60 ] || break; fi
        rounds=$((rounds + 1))
        "$tool" station --ledger "$ledger" --json --simulate "$scenario" >"$tmp/out" 2>"$tmp/err" &
        pid=$!
        sleep "0.$((RANDOM % 9 + 2))"
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        if grep -q "^error: cannot keep the ledger $ledger: there is no room for its next record" "$tmp/err"; then
            refused=$((refused + 1))
            [ ! -s "$tmp/out" ] || fail "round $rounds: refused, and yet: $(head -3 "$tmp/out")"
        else
            refused=0
        fi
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
        every_end_recorded "$tmp/out" "$tmp/err" "$ledger"
        # The lines that end in a newline; a torn one is cut off at the next start.
        records=$(grep -c '' "$ledger" || true)
        head -n "$records" "$ledger" >"$tmp/kept"
        [ -z "$(tail -c 1 "$tmp/kept")" ] || head -n "$((records - 1))" "$ledger" >"$tmp/kept"
    done
}

# Four ports, a device already up to date plugged into each every 200 ms:
# about twenty insertions a second, each written as it ends.
busy="port=0,serial=A#,$up_to_date,leave=150,repeat=500:200;port=1,serial=B#,$up_to_date,at=50,leave=200,repeat=500:200"
busy+=";port=2,serial=C#,$up_to_date,at=100,leave=250,repeat=500:200;port=3,serial=D#,$up_to_date,at=150,leave=300,repeat=500:200"

case "$part" in
killed-and-limited)
    # --- killed at random moments, then started again ---------------------
    ledger="$tmp/killed.jsonl"
    killed_rounds "$ledger" "$busy" no
    [ "$records" -ge 60 ] || fail "only $records records after $rounds rounds"
    # A last start that is let end: the chain is whole.
    "$tool" station --ledger "$ledger" --quiet --simulate "$busy" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    sleep 1
    kill -TERM "$pid"
    wait "$pid" || fail "the station did not end with exit 0 on SIGTERM: $(cat "$tmp/err")"
    "$tool" ledger verify "$ledger" >"$tmp/verify" || fail "after the last start: $(cat "$tmp/verify")"
    echo "killed $rounds times: $(cat "$tmp/verify")"

    # --- a file size limit ------------------------------------------------
    # The limit holds for every file the station writes: its output goes
    # through pipes, to files written by processes without it.
    # Below the room of one record: refused before any device, and the
    # ledger it would have created is not left behind.
    ledger="$tmp/limited.jsonl"
    prlimit --fsize=900 -- timeout 30 "$tool" station --ledger "$ledger" --json --simulate "serial=FIRST,$up_to_date" \
        > >(cat >"$tmp/out") 2> >(cat >"$tmp/err")
    rc=$?
    sleep 0.2  # the two readers write what they have
    [ "$rc" -eq 1 ] || fail "exit $rc under a limit below one record, not 1: $(cat "$tmp/err")"
    grep -qx "error: cannot keep the ledger $ledger: there is no room for its next record: File too large" "$tmp/err" ||
        fail "no plain words: $(cat "$tmp/err")"
    [ ! -s "$tmp/out" ] || fail "the station started under the limit: $(cat "$tmp/out")"
    [ ! -e "$ledger" ] || fail "a refused start left its ledger behind"
    # Room for the first two records: FIRST is recorded, LONG (taken while
    # there was room for it) downloads; SECOND, which comes while LONG
    # downloads, is not taken, since its record might not fit. LONG's
    # record is written and the station ends with exit 1.
    scenario="serial=FIRST,$up_to_date;serial=SECOND,$up_to_date,at=1500;$kind2,serial=LONG,at=1000"
    prlimit --fsize=2000 -- "$tool" station --ledger "$ledger" --json --simulate "$scenario" \
        > >(cat >"$tmp/out") 2> >(cat >"$tmp/err") &
    pid=$!
    wait_end 30 "$pid" || { kill -9 "$pid"; fail "the station went on at its file size limit"; }
    wait "$pid"
    rc=$?
    sleep 0.2
    [ "$rc" -eq 1 ] || fail "exit $rc at the file size limit, not 1: $(cat "$tmp/err")"
    grep -q "error: the ledger $ledger could not be written: there is no room for the next record: File too large" \
        "$tmp/err" || fail "no plain words: $(cat "$tmp/err")"
    "$tool" ledger verify "$ledger" >"$tmp/verify" || fail "the ledger at its limit is broken: $(cat "$tmp/verify")"
    grep -q '"serial":"FIRST"' "$ledger" || fail "FIRST has no record: $(cat "$ledger")"
    grep -q '"serial":"LONG".*"result":"updated"' "$ledger" || fail "the running download has no record: $(cat "$tmp/err")"
    ! grep -q '"SECOND"' "$tmp/out" || fail "a device was taken with no room for its record: $(grep SECOND "$tmp/out")"
    ! grep -q 'not written to the ledger' "$tmp/err" || fail "a record was not written: $(cat "$tmp/err")"
    every_end_recorded "$tmp/out" "$tmp/err" "$ledger"
    echo "file size limit: $(grep -c '' "$ledger") written, SECOND not taken, exit 1"
    ;;

small-disk)
    if ! small_fs 64k; then
        echo "SKIPPED: no tmpfs can be mounted here (it takes root, or a user and mount namespace); the ledger on a"
        echo "full disk is not tested"
        exit 0
    fi

    # --- full before the station starts -----------------------------------
    # A ledger copied in (no room taken beyond its end) on a disk that is
    # then filled, and a new one there: refused before any device is
    # touched, left as they were. The copy ends near the end of a block, so
    # that its next record would need another one.
    small_fs 64k
    "$tool" station --ledger "$tmp/made.jsonl" --quiet --simulate "$busy" >/dev/null 2>&1 &
    pid=$!
    sleep 1.5
    kill -TERM "$pid"
    wait "$pid" || fail "the ledger to copy was not made"
    for n in $(seq 1 "$(grep -c '' "$tmp/made.jsonl")"); do
        head -n "$n" "$tmp/made.jsonl" >"$tmp/two.jsonl"
        [ $(($(stat -c %s "$tmp/two.jsonl") % 4096)) -lt 3072 ] || break
    done
    cp "$tmp/two.jsonl" "$fs/ledger.jsonl"
    fill "$fs/filler"
    for ledger in "$fs/ledger.jsonl" "$fs/new.jsonl"; do
        timeout 30 "$tool" station --ledger "$ledger" --json --simulate "serial=FIRST,$up_to_date" >"$tmp/out" 2>"$tmp/err"
        rc=$?
        [ "$rc" -eq 1 ] || fail "$ledger: exit $rc on a full disk, not 1: $(cat "$tmp/err")"
        grep -qx "error: cannot keep the ledger $ledger: there is no room for its next record: No space left on device" \
            "$tmp/err" || fail "$ledger: no plain words: $(cat "$tmp/err")"
        [ ! -s "$tmp/out" ] || fail "$ledger: the station started on a full disk: $(cat "$tmp/out")"
    done
    cmp -s "$tmp/two.jsonl" "$fs/ledger.jsonl" || fail "the refused ledger was changed"
    [ ! -e "$fs/new.jsonl" ] || fail "a refused start left a new ledger behind"
    echo "full at the start: refused, nothing touched"

    # --- filled by another program while a device downloads --------------
    # The room of LONG's record was taken when LONG was: it is written. The
    # devices that come after it are taken while the room the ledger holds
    # lasts, each recorded, and then none.
    small_fs 64k
    ledger="$fs/ledger.jsonl"
    "$tool" station --ledger "$ledger" --json \
        --simulate "$kind2,serial=LONG;serial=AFTER#,$up_to_date,at=5000,leave=5100,repeat=40:200" \
        >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    wait_for "$tmp/out" '"event":"arrived"'
    fill "$fs/filler"
    wait_end 30 "$pid" || { kill -9 "$pid"; fail "the station went on with a full disk"; }
    wait "$pid"
    rc=$?
    [ "$rc" -eq 1 ] || fail "exit $rc on a disk filled while it ran, not 1: $(cat "$tmp/err")"
    grep -q "error: the ledger $ledger could not be written: there is no room for the next record: No space left on device" \
        "$tmp/err" || fail "no plain words: $(cat "$tmp/err")"
    grep -q '"serial":"LONG".*"result":"updated"' "$ledger" || fail "LONG's record is not in the ledger: $(cat "$tmp/err")"
    ! grep -q 'not written to the ledger' "$tmp/err" || fail "a record was not written: $(cat "$tmp/err")"
    every_end_recorded "$tmp/out" "$tmp/err" "$ledger"
    "$tool" ledger verify "$ledger" >"$tmp/verify" || fail "$(cat "$tmp/verify")"
    echo "filled while downloading: $(cat "$tmp/verify"), then no device taken"

    # --- killed at random moments while the ledger fills the disk ---------
    # Up-to-date devices on four ports and a download now and then: the
    # records fill 24 KB within a few rounds; then every start is refused.
    small_fs 24k
    ledger="$fs/ledger.jsonl"
    killed_rounds "$ledger" "$busy;port=4,$kind2,serial=U#,leave=4500,repeat=100:5000" yes
    [ "$refused" -ge 3 ] || fail "the disk never filled: $records records after $rounds rounds"
    "$tool" ledger verify "$ledger" >"$tmp/verify" || fail "the full ledger is broken: $(cat "$tmp/verify")"
    echo "killed $rounds times while it filled: $(cat "$tmp/verify")"
    ;;

taken-away)
    # --- the ledger's path taken away while a device downloads ------------
    # Removed, rotated (renamed, and a second station starts on the path),
    # or replaced: the running device's record is not written to a file
    # nobody reads, it is said on stderr; no device is taken after; exit 1.
    take_away() {
        local how=$1 dir="$tmp/$1"
        mkdir -p "$dir"
        local ledger="$dir/ledger.jsonl"
        "$tool" station --ledger "$ledger" --json \
            --simulate "serial=FIRST,$up_to_date;$kind2,serial=LONG,at=300;serial=AFTER,$up_to_date,at=6000" \
            >"$dir/out" 2>"$dir/err" &
        local pid=$!
        wait_for "$dir/out" '"device":"LONG","event":"arrived"'
        wait_for "$ledger" '"serial":"FIRST"'
        case "$how" in
        removed) rm "$ledger" ;;
        rotated)
            mv "$ledger" "$ledger.1"
            # A second station on the path: its own file, written at once.
            "$tool" station --ledger "$ledger" --quiet --simulate "serial=SECOND,$up_to_date" >"$dir/out2" 2>"$dir/err2" &
            local second=$!
            wait_for "$ledger" '"serial":"SECOND"'
            kill -TERM "$second"
            wait "$second" || fail "rotated: the second station failed: $(cat "$dir/err2")"
            ;;
        replaced)
            cp "$ledger" "$dir/copy"
            mv "$dir/copy" "$ledger"
            ;;
        esac
        wait_end 30 "$pid" || { kill -9 "$pid"; fail "$how: the station went on"; }
        wait "$pid"
        local rc=$?
        [ "$rc" -eq 1 ] || fail "$how: exit $rc, not 1: $(cat "$dir/err")"
        grep -q "^error: the ledger $ledger could not be written: it was" "$dir/err" || fail "$how: no plain words: $(cat "$dir/err")"
        grep -q '^tolv-update: not written to the ledger: {.*"serial":"LONG".*"result":"updated"' "$dir/err" ||
            fail "$how: LONG's record is not on stderr: $(cat "$dir/err")"
        ! grep -q '"AFTER"' "$dir/out" || fail "$how: a device was taken after the ledger was gone"
        for file in "$ledger" "$ledger.1"; do
            [ -e "$file" ] || continue
            ! grep -q '"LONG"' "$file" || fail "$how: LONG's record went into $file, which nobody reads as the ledger"
            "$tool" ledger verify "$file" >"$dir/verify" || fail "$how: $(cat "$dir/verify")"
        done
        echo "$how: LONG's record on stderr, nothing taken after, exit 1"
    }
    take_away removed &
    removed=$!
    take_away rotated &
    rotated=$!
    take_away replaced &
    replaced=$!
    wait "$removed" && wait "$rotated" && wait "$replaced" || exit 1
    ;;

*) fail "no part $part" ;;
esac
