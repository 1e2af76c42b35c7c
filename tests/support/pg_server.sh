#!/usr/bin/env bash
# A PostgreSQL server for a shell test, as tests/support/pg_server.h makes
# one for a test program: initdb into FOLDER (made, empty), started on a free
# port with its socket in FOLDER, as nobody when run as root (initdb will
# not run as root).
#
#   pg_server.sh start FOLDER   prints "host=FOLDER port=N user=postgres"; add dbname=...
#   pg_server.sh sql FOLDER DATABASE SQL...
#   pg_server.sh stop FOLDER    stops it and removes FOLDER
#
# A test stops it in an EXIT trap, so that a failing test leaves no server.
set -euo pipefail

bin=${TOLV_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
[ -x "$bin/initdb" ] || { echo "pg_server.sh: no PostgreSQL server under /usr/lib/postgresql" >&2; exit 1; }
as_server=()
if [ "$(id -u)" -eq 0 ]; then as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi

case "${1:-}" in
  start)
    folder=$2
    mkdir -p "$folder"
    if [ "$(id -u)" -eq 0 ]; then chown nobody:nogroup "$folder"; fi
    "${as_server[@]}" "$bin/initdb" -D "$folder/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C --no-sync >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
    # A port taken already fails the start: another one, a few times.
    for _ in 1 2 3 4 5 6 7 8; do
      port=$((20000 + RANDOM % 40000))
      if "${as_server[@]}" "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 \
           -o "-p $port -k $folder -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off" \
           start >/dev/null 2>&1; then
        echo "$port" >"$folder/port"
        echo "host=$folder port=$port user=postgres"
        exit 0
      fi
    done
    tail -n 20 "$folder/server.log" >&2
    exit 1 ;;
  sql)
    folder=$2 database=$3
    shift 3
    psql -X -q -v ON_ERROR_STOP=1 -At "host=$folder port=$(cat "$folder/port") user=postgres dbname=$database" \
      -c "$*" ;;
  stop)
    folder=$2
    if [ -d "$folder/data" ]; then
      "${as_server[@]}" "$bin/pg_ctl" -D "$folder/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$folder" ;;
  *)
    echo "usage: pg_server.sh start|sql|stop FOLDER ..." >&2
    exit 64 ;;
esac
