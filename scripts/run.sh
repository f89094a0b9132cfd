#!/usr/bin/env bash
# Installs what is missing, builds, starts a private PostgreSQL 15 with its
# data under ./var/pgdata and runs "lumo-vpn server" against it.
# Configuration lives in ./var/etc (LUMO_ETC_DIR). As a normal user the
# panel listens on :8081, TLS on 8443 and the proxy on 8080; as root on the
# standard ports 81, 443 and 80. Ctrl-C stops the server and the database.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh
scripts/build.sh

port_free() {
  /usr/bin/python3 -c 'import socket,sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p var/etc
pgdata="$root/var/pgdata"
if [ "$(id -u)" = 0 ] && ! runuser -u postgres -- test -x "$root/var"; then
  # The postgres user cannot reach ./var (for example a checkout under /root).
  pgdata="/tmp/lumo-vpn-pgdata-$(echo "$root" | md5sum | cut -c1-8)"
  echo "note: ./var is not reachable by the postgres user; database data in $pgdata" >&2
fi
# The default port lies below the kernel's ephemeral range (32768 and up on
# Linux), where an outgoing connection can never be holding it; if something
# listens there all the same, a free port is taken instead.
pgport=${LUMO_DEV_PG_PORT:-25432}
if ! port_free "$pgport"; then
  busy=$pgport
  pgport=$(free_port)
  echo "note: port $busy is in use; the database takes port $pgport" >&2
fi
eval "$(scripts/pg.sh start "$pgdata" "$pgport")"
echo "database: 127.0.0.1:$pgport (data in $pgdata)" >&2
trap 'scripts/pg.sh stop "$pgdata"' EXIT

psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='lumo_db'" | grep -q 1 \
  || psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qc "CREATE DATABASE lumo_db"

export LUMO_ETC_DIR="$root/var/etc"
# The server never makes its own SSH host key; give the local run one.
[ -f "$LUMO_ETC_DIR/ssh_host_key" ] || ssh-keygen -q -t ed25519 -N "" -f "$LUMO_ETC_DIR/ssh_host_key"
export DB_HOST=127.0.0.1 DB_PORT="$pgport" DB_USER=postgres DB_NAME=lumo_db DB_SSLMODE=disable
if [ "$(id -u)" != 0 ]; then
  export LUMO_PANEL_ADDR="${LUMO_PANEL_ADDR:-:8081}" LUMO_TLS_PORT="${LUMO_TLS_PORT:-8443}"
  if [ ! -f "$LUMO_ETC_DIR/config.json" ]; then
    printf '{\n  "proxy_ports": [8080]\n}' > "$LUMO_ETC_DIR/config.json"
    chmod 600 "$LUMO_ETC_DIR/config.json"
  fi
fi
echo "panel: http://127.0.0.1${LUMO_PANEL_ADDR:-:81}  (Ctrl-C stops)" >&2
# Not exec: the trap must stop PostgreSQL after the server exits.
set +e
build/src/lumo-vpn server &
server=$!
trap 'kill -TERM $server 2>/dev/null' INT TERM
status=0
while kill -0 "$server" 2>/dev/null; do
  wait "$server"; status=$?
done
exit $status
