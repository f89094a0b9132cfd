#!/usr/bin/env bash
# Panel HTTP benchmark with wrk on loopback (run by hand after a build):
#   bench/web/panel_bench.sh [build-dir]
# Starts a private PostgreSQL and `lumo-vpn server`, then measures
#   1. an embedded asset (GET /css/login.css), beside nginx serving the same bytes,
#   2. an authenticated JSON route (GET /api/cliente/perfil with a session),
#   3. the same route while a login storm (POST /login, default Argon2id cost) runs.
set -euo pipefail
source "$(dirname "$0")/common.sh" "${1:-}"
dur=${BENCH_DURATION:-10s}

bench_start_server

hash=$(bench_hash bench-pass)
psql -h "$PGHOST" -p "$PGPORT" -U postgres -qc \
  "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Bench', 'bench', '$hash', 'cliente')" lumo_bench
login='{"usuario":"bench","senha":"bench-pass"}'
sid=$(bench_login "$login")

# The reference: nginx (Debian's nginx-light) serving the same bytes on
# another free loopback port, when it is installed.
nginx_port=
if command -v nginx >/dev/null; then
  mkdir -p "$work/www/css" "$work/nginx"
  curl -s -o "$work/www/css/login.css" "http://127.0.0.1:$port/css/login.css"
  chmod -R a+rX "$work/www"
  nginx_port=$(free_port)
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
