#!/usr/bin/env bash
# Cluster panel API benchmark with wrk on loopback (run by hand after a build):
#   bench/web/cluster_panel_bench.sh [build-dir]
# Starts a private PostgreSQL and `lumo-vpn server` (no running cluster, so
# the node list comes from the table), seeds 200 cluster_nodes rows and
# 1,000,000 cluster_events rows, then measures at 8 callers
#   1. GET /api/admin/maquinas (200 nodes),
#   2. the event log GET /api/cluster/events without a filter, with
#      ?entity=, with ?origin= and with both,
# each beside the same SQL run by pgbench at 8 clients (p50/p99 from its log).
set -euo pipefail
source "$(dirname "$0")/common.sh" "${1:-}"
dur=${BENCH_DURATION:-10}

bench_start_server

q() { psql -h "$PGHOST" -p "$PGPORT" -U postgres -qAt -c "$1" lumo_bench; }
hash=$(bench_hash bench-pass)
q "INSERT INTO usuarios (nome, usuario, senha_hash, perfil) VALUES ('Bench', 'benchadm', '$hash', 'admin')"
q "INSERT INTO cluster_nodes (node_id, ip, port, role, status, joined_at)
   SELECT 'node-' || i, '10.1.' || (i / 250) || '.' || (i % 250), 9443, 'node', 'online', now() - i * interval '1 s'
   FROM generate_series(1, 200) i"
q "INSERT INTO cluster_events (event_type, entity_type, entity_id, origin_node, applied_nodes, created_at)
   SELECT (ARRAY['criado','editado','deletado','inativado'])[1 + i % 4],
          (ARRAY['usuario','cliente','revenda','representante'])[1 + i % 4], gen_random_uuid(),
          'node-' || (1 + i % 200), ARRAY['node-1','node-2'], now() - i * interval '1 s'
   FROM generate_series(1, 1000000) i"
q "ANALYZE"
login='{"usuario":"benchadm","senha":"bench-pass"}'
sid=$(bench_login "$login")

# pgbench reference: p50/p99 of one statement at 8 clients.
ref() {
  printf '%s\n' "$1" >"$work/q.sql"
  (cd "$work" && rm -f pgbench_log.* &&
   pgbench -h "$PGHOST" -p "$PGPORT" -U postgres -n -c 8 -j 2 -T "$dur" -f q.sql -l lumo_bench >/dev/null 2>&1)
  cat "$work"/pgbench_log.* | awk '{print $3}' | sort -n |
    awk '{a[NR]=$1} END {printf "p50=%.2fms p99=%.2fms req/s=%.0f\n", a[int(NR*0.5)]/1000, a[int(NR*0.99)]/1000, NR/'"$dur"'}'
}
run() {
  echo "== $1"
  echo -n "   panel: "
  BENCH_COOKIE=$sid wrk -t2 -c8 -d"${dur}s" -s "$lua" "http://127.0.0.1:$port$2" | tail -1
  echo -n "   psql:  "
  ref "$3"
}
ev="SELECT id::text, event_type, entity_type, entity_id::text, origin_node, array_to_json(applied_nodes)::text, retry_count, extract(epoch FROM created_at)::float8 FROM cluster_events"
run "GET /api/admin/maquinas (200 nodes)" "/api/admin/maquinas" \
  "SELECT node_id, ip, port, role, status, carga_limite, COALESCE(version, ''), COALESCE(term, 0), extract(epoch FROM joined_at)::float8, extract(epoch FROM last_seen)::float8 FROM cluster_nodes ORDER BY joined_at ASC;"
run "event log, no filter (1,000,000 rows)" "/api/cluster/events" "$ev ORDER BY created_at DESC LIMIT 50;"
run "event log, ?entity=cliente" "/api/cluster/events?entity=cliente" "$ev WHERE entity_type = 'cliente' ORDER BY created_at DESC LIMIT 50;"
run "event log, ?origin=node-7" "/api/cluster/events?origin=node-7" "$ev WHERE origin_node = 'node-7' ORDER BY created_at DESC LIMIT 50;"
run "event log, ?entity=cliente&origin=node-7" "/api/cluster/events?entity=cliente&origin=node-7" \
  "$ev WHERE entity_type = 'cliente' AND origin_node = 'node-7' ORDER BY created_at DESC LIMIT 50;"
