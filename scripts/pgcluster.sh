#!/usr/bin/env bash
# A throwaway PostgreSQL cluster with the program's server side loaded.
#
#   pgcluster.sh start DIR                    start one (or keep the one DIR/env names)
#   pgcluster.sh stop DIR                     stop it and remove everything it made
#   pgcluster.sh operator DIR NAME PASSWORD   add or replace an operator
#   pgcluster.sh operator DIR NAME            the same, the password read from stdin
#                                             (all of it, less one final newline)
#
# The cluster lives in a fresh /tmp/kelvo-pg.XXXXXX: data in data/, the socket
# in the folder itself. It opens no TCP port, so its default port 5432 clashes
# with nothing. DIR/env (mode 0600) tells the program and the tests how to
# reach it. Nothing secret is printed.
set -euo pipefail

readonly PORT=5432
# The glob over server/ must sort the same everywhere.
export LC_ALL=C
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERVER_SQL="$(dirname "$here")/server"
readonly SERVER_SQL

die() {
    echo "pgcluster: $*" >&2
    exit 1
}

usage() {
    echo "usage: pgcluster.sh start DIR | stop DIR | operator DIR NAME [PASSWORD]" >&2
    exit 2
}

# Settings of the caller must not steer our own connections elsewhere.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGDATABASE PGPASSWORD PGPASSFILE PGSERVICE \
      PGSERVICEFILE PGOPTIONS PGSSLMODE PGTARGETSESSIONATTRS PGCONNECT_TIMEOUT || true

is_root() { [ "$(id -u)" -eq 0 ]; }

# initdb and postgres refuse to run as root: then they run as postgres.
as_pg() {
    if is_root; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

superuser_name() {
    if is_root; then echo postgres; else id -un; fi
}

find_bindir() {
    local d
    d="$(pg_config --bindir 2>/dev/null || true)"
    if [ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
        echo "$d"
        return
    fi
    for d in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V -r); do
        if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
            echo "$d"
            return
        fi
    done
    die "no PostgreSQL server binaries found (pg_config --bindir has no initdb); install postgresql (scripts/deps.sh)"
}

random_hex() {
    od -An -v -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# Hex of the bytes of $1: values travel to the server as COPY data in this
# form, never inside SQL text.
hex_of() {
    printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}

# Hex of the bytes on stdin, one final newline left out. A shell argument ends
# at its first NUL without a word; on stdin a NUL stays, and add_operator
# refuses it.
stdin_hex() {
    local hex
    hex="$(od -An -v -tx1 | tr -d ' \n')"
    echo "${hex%0a}"
}

# Whether hex (pairs of digits) holds the byte 00.
hex_has_nul() {
    [[ "$1" =~ ^([0-9a-f]{2})*00 ]]
}

absolute_dir() {
    local d="$1"
    case "$d" in
        /*) ;;
        *) d="$PWD/$d" ;;
    esac
    echo "$d"
}

# Reads what this script needs from DIR/env, without executing it.
read_env() {
    local file="$1" key value
    KELVO_PGHOST='' KELVO_DATABASE='' KELVO_ADMIN_USER='' KELVO_ADMIN_PASSWORD='' KELVO_PGDATA=''
    while IFS='=' read -r key value; do
        case "$key" in
            KELVO_PGHOST) KELVO_PGHOST="$value" ;;
            KELVO_DATABASE) KELVO_DATABASE="$value" ;;
            KELVO_ADMIN_USER) KELVO_ADMIN_USER="$value" ;;
            KELVO_ADMIN_PASSWORD) KELVO_ADMIN_PASSWORD="$value" ;;
            KELVO_PGDATA) KELVO_PGDATA="$value" ;;
        esac
    done <"$file"
}

# Only folders this script makes are ever removed.
is_our_folder() {
    [[ "$1" =~ ^/tmp/kelvo-pg\.[A-Za-z0-9]{6}$ ]]
}

cluster_answers() {
    [ -n "$KELVO_PGDATA" ] && [ -f "$KELVO_PGDATA/postmaster.pid" ] &&
        "$BINDIR/pg_isready" -q -h "$KELVO_PGHOST" -p "$PORT" -d postgres -t 5
}

# Stops the cluster whose data folder is $1 and removes its temp folder.
remove_cluster() {
    local data="$1" top
    top="$(dirname "$data")"
    is_our_folder "$top" || die "refusing to touch $top: not a folder made by this script"
    if [ -f "$data/postmaster.pid" ]; then
        if ! as_pg "$BINDIR/pg_ctl" -D "$data" -m fast -w -t 60 -s stop >/dev/null; then
            # Already gone (crash, reboot) leaves only a stale pid file behind.
            if as_pg "$BINDIR/pg_ctl" -D "$data" -s status >/dev/null 2>&1; then
                die "could not stop the cluster in $data (log: $top/postgres.log)"
            fi
        fi
    fi
    rm -rf -- "$top"
}

start_cluster() {
    local dir="$1" envfile top data su qul_pw admin_pw
    envfile="$dir/env"
    mkdir -p -- "$dir" || die "cannot create $dir"

    if [ -f "$envfile" ]; then
        read_env "$envfile"
        if cluster_answers; then
            echo "pgcluster: cluster already running, socket folder $KELVO_PGHOST"
            return 0
        fi
        echo "pgcluster: $envfile names a cluster that does not answer; starting a new one" >&2
        if [ -n "$KELVO_PGDATA" ] && is_our_folder "$(dirname "$KELVO_PGDATA")"; then
            remove_cluster "$KELVO_PGDATA"
        fi
        rm -f -- "$envfile"
    fi

    if is_root; then
        id postgres >/dev/null 2>&1 || die "running as root needs the postgres account (install postgresql)"
    fi
    su="$(superuser_name)"
    top="$(mktemp -d /tmp/kelvo-pg.XXXXXX)" || die "mktemp failed"
    data="$top/data"
    STARTING_TOP="$top"
    trap 'start_failed' EXIT
    # Others may reach the socket; the data folder stays private to the server.
    chmod 0755 "$top"
    if is_root; then
        chown postgres: "$top"
    fi

    as_pg "$BINDIR/initdb" -D "$data" -U "$su" -E UTF8 --locale=C \
        --auth-local=peer --auth-host=reject --no-sync --no-instructions >"$top/initdb.log" 2>&1 ||
        { cat "$top/initdb.log" >&2; die "initdb failed"; }

    # Only the cluster's own superuser may come in without a password (peer,
    # used by this script); everyone else proves a password with SCRAM.
    as_pg tee "$data/pg_hba.conf" >/dev/null <<EOF
# TYPE  DATABASE  USER   METHOD
local   all       $su   peer
local   all       all    scram-sha-256
EOF
    as_pg tee -a "$data/postgresql.conf" >/dev/null <<EOF

# throwaway cluster of pgcluster.sh
listen_addresses = ''
port = $PORT
unix_socket_directories = '$top'
unix_socket_permissions = 0777
max_connections = 150
shared_buffers = 64MB
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
logging_collector = off
log_min_messages = warning
EOF

    as_pg "$BINDIR/pg_ctl" -D "$data" -l "$top/postgres.log" -w -t 60 -s start >/dev/null ||
        { tail -n 20 "$top/postgres.log" >&2 || true; die "the server did not start"; }

    psql_su postgres -c 'create database beta' ||
        die "could not create database beta"

    local f
    for f in "$SERVER_SQL"/*.sql; do
        [ -f "$f" ] || continue
        psql_su beta --single-transaction -f - <"$f" >/dev/null ||
            die "loading $(basename "$f") failed"
    done
    [ -f "${f:-}" ] || die "no SQL files in $SERVER_SQL"

    qul_pw="$(random_hex)"
    admin_pw="$(random_hex)"
    psql_su beta >/dev/null <<EOF || die "could not set the passwords"
create temp table arg (n integer primary key, v text not null);
copy arg from stdin;
1	$(hex_of "$qul_pw")
2	$(hex_of "$admin_pw")
\\.
do \$\$
declare
    v_qul text := (select convert_from(decode(v, 'hex'), 'UTF8') from arg where n = 1);
    v_admin text := (select convert_from(decode(v, 'hex'), 'UTF8') from arg where n = 2);
begin
    create role kelvo_admin login superuser;
    execute format('alter role qul password %L', v_qul);
    execute format('alter role kelvo_admin password %L', v_admin);
end
\$\$;
EOF

    local tmp
    tmp="$(umask 077 && mktemp "$dir/env.XXXXXX")" || die "cannot write in $dir"
    cat >"$tmp" <<EOF
KELVO_PGHOST=$top
KELVO_DATABASE=beta
KELVO_QUL_PASSWORD=$qul_pw
KELVO_ADMIN_USER=kelvo_admin
KELVO_ADMIN_PASSWORD=$admin_pw
KELVO_PGDATA=$data
EOF
    chmod 0600 "$tmp"
    mv -f -- "$tmp" "$envfile"
    trap - EXIT
    echo "pgcluster: cluster started, socket folder $top, settings in $envfile"
}

start_failed() {
    local rc=$?
    if [ -n "${STARTING_TOP:-}" ] && is_our_folder "$STARTING_TOP"; then
        if [ -f "$STARTING_TOP/data/postmaster.pid" ]; then
            as_pg "$BINDIR/pg_ctl" -D "$STARTING_TOP/data" -m immediate -w -s stop >/dev/null 2>&1 || true
        fi
        rm -rf -- "$STARTING_TOP"
    fi
    exit "$rc"
}

# psql as the cluster's superuser over the socket (peer), stopping at the first error.
psql_su() {
    local db="$1"
    shift
    as_pg env PGOPTIONS='-c client_min_messages=warning' \
        "$BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$STARTING_TOP" -p "$PORT" \
        -U "$(superuser_name)" -d "$db" "$@"
}

stop_cluster() {
    local dir="$1" envfile
    envfile="$dir/env"
    if [ ! -f "$envfile" ]; then
        echo "pgcluster: no $envfile, nothing to stop" >&2
        return 0
    fi
    read_env "$envfile"
    [ -n "$KELVO_PGDATA" ] || die "$envfile names no data folder"
    if [ -d "$KELVO_PGDATA" ] || [ -d "$(dirname "$KELVO_PGDATA")" ]; then
        remove_cluster "$KELVO_PGDATA"
    fi
    rm -f -- "$envfile"
    echo "pgcluster: cluster stopped and removed"
}

# $3 is the password in hex (see hex_of).
add_operator() {
    local dir="$1" envfile name="$2" password_hex="$3" passfile
    envfile="$dir/env"
    [ -f "$envfile" ] || die "no $envfile: start the cluster first"
    read_env "$envfile"
    cluster_answers || die "the cluster of $envfile does not answer"
    [ -n "$name" ] || die "the operator's name is empty"
    [ -n "$password_hex" ] || die "the operator's password is empty"
    if hex_has_nul "$password_hex"; then
        die "the operator's password contains a NUL byte, which PostgreSQL text cannot hold; choose another password"
    fi

    passfile="$(umask 077 && mktemp)" || die "mktemp failed"
    # shellcheck disable=SC2064
    trap "rm -f -- '$passfile'" EXIT
    printf '*:*:*:%s:%s\n' "$KELVO_ADMIN_USER" "$KELVO_ADMIN_PASSWORD" >"$passfile"
    PGPASSFILE="$passfile" "$BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$KELVO_PGHOST" -p "$PORT" \
        -U "$KELVO_ADMIN_USER" -d "$KELVO_DATABASE" -w >/dev/null <<EOF ||
create temp table arg (n integer primary key, v text not null);
copy arg from stdin;
1	$(hex_of "$name")
2	$password_hex
\\.
select kelvo.kelvo_add_operator(convert_from(decode(a.v, 'hex'), 'UTF8'),
                               convert_from(decode(b.v, 'hex'), 'UTF8'))
  from arg a, arg b
 where a.n = 1 and b.n = 2;
EOF
        die "could not add operator $name"
    echo "pgcluster: operator $name ready"
}

[ $# -ge 2 ] || usage
TARGET_DIR="$(absolute_dir "$2")"
BINDIR="$(find_bindir)"
readonly BINDIR
STARTING_TOP=''
# Some tools complain when they cannot enter the caller's folder as postgres.
cd /

case "$1" in
    start)
        [ $# -eq 2 ] || usage
        start_cluster "$TARGET_DIR"
        ;;
    stop)
        [ $# -eq 2 ] || usage
        stop_cluster "$TARGET_DIR"
        ;;
    operator)
        if [ $# -eq 4 ]; then
            add_operator "$TARGET_DIR" "$3" "$(hex_of "$4")"
        elif [ $# -eq 3 ]; then
            add_operator "$TARGET_DIR" "$3" "$(stdin_hex)"
        else
            usage
        fi
        ;;
    *)
        usage
        ;;
esac
