#!/usr/bin/env bash
# Starts or stops the PostgreSQL server the ledger tests use: one per test
# run, in its own short folder under /tmp (a socket path must stay under 107
# characters), listening on its socket only. The server refuses to run as
# root, so as root it runs as nobody.
#
#   postgres_server.sh start|stop FOLDER
#
# Exit 0: done. Exit 77: the server's programs are not installed (the tests
# that need it then skip, saying so).
set -euo pipefail

action="$1"
folder="$2"
bin="${SKARVEL_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}"

as_server() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    else
        "$@"
    fi
}

case "$action" in
start)
    if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
        echo "postgres_server: PostgreSQL's server programs are not installed" >&2
        exit 77
    fi
    if [ -e "$folder/data/postmaster.pid" ]; then
        as_server "$bin/pg_ctl" -D "$folder/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$folder"
    mkdir -p "$folder"
    if [ "$(id -u)" -eq 0 ]; then
        chown 65534:65534 "$folder"
    fi
    chmod 0700 "$folder"
    as_server "$bin/initdb" -D "$folder/data" -U skarvel --auth=trust -E UTF8 --no-sync \
        >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
    # One role that must give a password, for the tests of a wrong one.
    as_server sh -c "printf 'local all skarvel_pw scram-sha-256\n' | cat - '$folder/data/pg_hba.conf' \
        >'$folder/data/pg_hba.new' && mv '$folder/data/pg_hba.new' '$folder/data/pg_hba.conf'"
    # Tests need no durability; a benchmark (SKARVEL_PG_FSYNC=on) does.
    fsync="${SKARVEL_PG_FSYNC:-off}"
    as_server "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -t 60 \
        -o "-c listen_addresses='' -k $folder -c fsync=$fsync -c max_connections=40" start \
        >/dev/null || { cat "$folder/server.log" >&2; exit 1; }
    # Others (the test binaries, as root or as the same user) reach the socket.
    chmod 0755 "$folder"
    "$bin/psql" -h "$folder" -U skarvel -d postgres -qc "CREATE DATABASE skarvel_tests" >/dev/null
    "$bin/psql" -h "$folder" -U skarvel -d postgres -qc \
        "CREATE ROLE skarvel_pw LOGIN PASSWORD 'the-right-one'" >/dev/null
    echo "postgres_server: running in $folder"
    ;;
stop)
    if [ -n "$bin" ] && [ -e "$folder/data/postmaster.pid" ]; then
        as_server "$bin/pg_ctl" -D "$folder/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$folder"
    ;;
*)
    echo "usage: $0 start|stop FOLDER" >&2
    exit 2
    ;;
esac
