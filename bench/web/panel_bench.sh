#!/usr/bin/env bash
# Panel HTTP benchmark with wrk on loopback (run by hand after a build):
#   bench/web/panel_bench.sh [build-dir]
# Starts a private PostgreSQL and `lumo-vpn server`, then measures
#   1. an embedded asset (GET /css/login.css), beside nginx serving the same bytes,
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
sid=$(curl -s -i -H 'X-Real-IP: 192.0.2.1' -H 'Content-Type: application/json' --data-binary "$login" "http://127.0.0.1:$port/login" |
      sed -n 's/^Set-Cookie: sid=\([0-9a-f]*\);.*/\1/p')
[ -n "$sid" ] || { echo "login failed"; cat "$work/server.log"; exit 1; }

# The reference: nginx (Debian's nginx-light) serving the same bytes on
# another free loopback port, when it is installed.
nginx_port=
if command -v nginx >/dev/null; then
  mkdir -p "$work/www/css" "$work/nginx"
  curl -s -o "$work/www/css/login.css" "http://127.0.0.1:$port/css/login.css"
  chmod -R a+rX "$work/www"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/css css; }
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/error.log" &
  pids+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/css/login.css" && break; sleep 0.1; done
fi

echo "== 1. embedded asset GET /css/login.css ($(wc -c <"$work/www/css/login.css" 2>/dev/null || echo '?') bytes)"
printf '   lumo-vpn: '
wrk -t2 -c32 -d"$dur" -s "$lua" "http://127.0.0.1:$port/css/login.css" | tail -1
if [ -n "$nginx_port" ]; then
  printf '   nginx:    '
  wrk -t2 -c32 -d"$dur" -s "$lua" "http://127.0.0.1:$nginx_port/css/login.css" | tail -1
else
  echo "   (nginx not installed: no reference figure)"
fi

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
