#!/usr/bin/env bash
# Admin page benchmark in Chromium (run by hand after a build; needs the
# browser tests' node_modules: `npm ci` in tests/browser):
#   bench/web/admin_page_bench.sh [build-dir]
# Starts a private PostgreSQL and `lumo-vpn server`, seeds 100,000 clients,
# 1,000 resellers and 300 representatives, then runs admin_page_bench.js:
# navigation to the first client page drawn and one poll cycle, desktop and
# phone, beside the same reads by curl; DOM nodes and JS heap while polling
# for BENCH_MINUTES (default 10).
set -euo pipefail
source "$(dirname "$0")/common.sh" "${1:-}"

bench_start_server LUMO_ADMIN_INITIAL_PASSWORD=bench-admin-1

echo "== seeding 100,000 clients, 1,000 resellers, 300 representatives"
psql -h "$PGHOST" -p "$PGPORT" -U postgres -q lumo_bench <<'SQL'
INSERT INTO planos (nome, maximo_conexoes, maximo_dias) VALUES ('Bench', 2, 30);
WITH r AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo)
           SELECT 'Revenda ' || n, 'rev_' || n, 'x', 'revenda', true FROM generate_series(1, 1000) n RETURNING id)
INSERT INTO revendas (id, limite_credito) SELECT id, 9999 FROM r;
WITH p AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo)
           SELECT 'Rep ' || n, 'rep_' || n, 'x', 'representante', true FROM generate_series(1, 300) n RETURNING id)
INSERT INTO representantes (id, revenda_id) SELECT id, (SELECT id FROM revendas LIMIT 1) FROM p;
WITH c AS (INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo)
           SELECT 'Cliente ' || n, 'cli_' || n, 'x', 'cliente', true FROM generate_series(1, 100000) n RETURNING id)
INSERT INTO clientes (id, plano_id, limite_conexoes, criado_por_id, criado_por_tipo)
SELECT id, (SELECT id FROM planos LIMIT 1), 1, (SELECT id FROM usuarios WHERE perfil = 'admin' LIMIT 1), 'admin' FROM c;
INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em)
SELECT id, plano_id, now()::timestamp, now()::timestamp + interval '30 days' FROM clientes;
ANALYZE;
SQL

BASE_URL=http://127.0.0.1:$port ADMIN_PASSWORD=bench-admin-1 NODE_PATH=$root/tests/browser/node_modules \
  node "$root/bench/web/admin_page_bench.js"
