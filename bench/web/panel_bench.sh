#!/usr/bin/env bash
# Panel HTTP benchmark with wrk on loopback (run by hand after a build):
#   bench/web/panel_bench.sh [build-dir]
# Starts a private PostgreSQL and `lumo-vpn server`, then measures
#   1. an embedded asset (GET /css/base.css),
#   2. an authenticated JSON route (GET /api/cliente/perfil with a session),
#   3. the same route while a login storm (POST /login, default Argon2id cost) runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/src/lumo-vpn
lua=$root/bench/web/random_ip.lua
dur=${BENCH_DURATION:-10s}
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

eval "$("$root/scripts/pg.sh" start "$work/pg")"
psql -h "$PGHOST" -p "$PGPORT" -U postgres -qc "CREATE DATABASE lumo_bench" postgres
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/etc"
DB_HOST=$PGHOST DB_PORT=$PGPORT DB_USER=postgres DB_NAME=lumo_bench DB_MAX_CONNS=32 \
LUMO_ETC_DIR=$work/etc LUMO_PANEL_ADDR=127.0.0.1:$port LUMO_TLS_PORT=0 LUMO_TRUSTED_PROXIES=127.0.0.1 \
  "$bin" server 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.2; done

hash=$(printf '%s' 'bench-pass' | argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 2 -l 32 -e)
psql -h "$PGHOST" -p "$PGPORT" -U postgres -qc \
  "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Bench', 'bench', '$hash', 'cliente')" lumo_bench
login='{"usuario":"bench","senha":"bench-pass"}'
sid=$(curl -s -i -H 'X-Real-IP: 192.0.2.1' --data-binary "$login" "http://127.0.0.1:$port/login" |
      sed -n 's/^Set-Cookie: sid=\([0-9a-f]*\);.*/\1/p')
[ -n "$sid" ] || { echo "login failed"; cat "$work/server.log"; exit 1; }

echo "== 1. embedded asset GET /css/base.css (no reference server on this machine)"
wrk -t2 -c32 -d"$dur" -s "$lua" "http://127.0.0.1:$port/css/base.css" | tail -1

echo "== 2. authenticated JSON route GET /api/cliente/perfil"
BENCH_COOKIE=$sid wrk -t2 -c32 -d"$dur" -s "$lua" "http://127.0.0.1:$port/api/cliente/perfil" | tail -1

echo "== 3. the same route during a login storm (16 connections logging in)"
BENCH_METHOD=POST BENCH_BODY=$login wrk -t2 -c16 -d"$dur" -s "$lua" "http://127.0.0.1:$port/login" \
  >"$work/storm.txt" &
storm=$!
sleep 1
BENCH_COOKIE=$sid wrk -t2 -c32 -d"$dur" -s "$lua" "http://127.0.0.1:$port/api/cliente/perfil" | tail -1
wait "$storm"
echo "   login storm itself: $(tail -1 "$work/storm.txt")"
