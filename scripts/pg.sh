#!/usr/bin/env bash
# Starts or stops a private PostgreSQL 15 cluster in a directory of its own.
#   scripts/pg.sh start DATA_DIR [PORT]   -> prints PGHOST=, PGPORT=, PGUSER=, PGDATA= lines
#   scripts/pg.sh stop DATA_DIR
# PostgreSQL refuses to run as root: as root the cluster belongs to the
# "postgres" system user. The superuser "postgres" may connect over
# 127.0.0.1 without a password; every other role needs its password.
set -euo pipefail

PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)}
[ -x "$PGBIN/initdb" ] || { echo "pg.sh: PostgreSQL 15 server binaries not found (install postgresql-15)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: pg.sh start|stop DATA_DIR [PORT]" >&2; exit 2; }

case "$cmd" in
start)
  port=${3:-$(free_port)}
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ! -f "$dir/PG_VERSION" ]; then
    as_owner "$PGBIN/initdb" -D "$dir" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$dir.initdb.log" 2>&1 || { cat "$dir.initdb.log" >&2; exit 1; }
    {
      echo "host all postgres 127.0.0.1/32 trust"
      echo "host all postgres ::1/128 trust"
      echo "host all all 127.0.0.1/32 scram-sha-256"
      echo "host all all ::1/128 scram-sha-256"
    } | as_owner tee "$dir/pg_hba.conf.new" >/dev/null
    as_owner bash -c "grep '^local' '$dir/pg_hba.conf' >> '$dir/pg_hba.conf.new'; mv '$dir/pg_hba.conf.new' '$dir/pg_hba.conf'"
  fi
  as_owner "$PGBIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=400 -c shared_buffers=64MB -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null
  echo "PGHOST=127.0.0.1"
  echo "PGPORT=$port"
  echo "PGUSER=postgres"
  echo "PGDATA=$dir"
  ;;
stop)
  if [ -f "$dir/postmaster.pid" ]; then
    as_owner "$PGBIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null || true
  fi
  ;;
*)
  echo "usage: pg.sh start|stop DATA_DIR [PORT]" >&2; exit 2 ;;
esac
