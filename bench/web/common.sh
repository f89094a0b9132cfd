# Sourced by the panel benchmarks (bash, `set -euo pipefail` on): the
# private PostgreSQL, the program on a free loopback port, and logins.
#   source "$(dirname "$0")/common.sh" "${1:-}"
# Sets root, build, bin, lua, work (a scratch folder removed on exit) and
# pids (processes killed on exit). bench_start_server [NAME=VALUE...]
# starts PostgreSQL with the database lumo_bench and `lumo-vpn server`
# (extra settings as given) on $port, and waits until it answers.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
bin=$build/src/lumo-vpn
lua=$root/bench/web/random_ip.lua
work=$(mktemp -d /tmp/lumo-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/pg.sh" stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_start_server() {
  eval "$("$root/scripts/pg.sh" start "$work/pg")"
  psql -h "$PGHOST" -p "$PGPORT" -U postgres -qc "CREATE DATABASE lumo_bench" postgres
  port=$(free_port)
  mkdir -p "$work/etc"
  env DB_HOST="$PGHOST" DB_PORT="$PGPORT" DB_USER=postgres DB_NAME=lumo_bench DB_MAX_CONNS=32 \
    LUMO_ETC_DIR="$work/etc" LUMO_PANEL_ADDR="127.0.0.1:$port" LUMO_TLS_PORT=0 LUMO_TRUSTED_PROXIES=127.0.0.1 \
    "$@" "$bin" server 2>"$work/server.log" &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.2; done
}

# The stored hash of a password at the default Argon2id cost.
bench_hash() {
  printf '%s' "$1" | argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 2 -l 32 -e
}

# Logs in with the JSON body $1 and prints the session id; ends the script
# (with the server's log) when that fails.
bench_login() {
  local sid
  sid=$(curl -s -i -H 'X-Real-IP: 192.0.2.1' -H 'Content-Type: application/json' --data-binary "$1" \
          "http://127.0.0.1:$port/login" | sed -n 's/^Set-Cookie: sid=\([0-9a-f]*\);.*/\1/p')
  [ -n "$sid" ] || { echo "login failed" >&2; cat "$work/server.log" >&2; exit 1; }
  printf '%s\n' "$sid"
}
