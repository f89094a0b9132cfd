#!/usr/bin/env bash
# Runs the cluster's in-process tests under ThreadSanitizer (separate build
# tree build-tsan/, as scripts/tsan-udpgw.sh): elections, heartbeats,
# replication and Stop while they run. The tests need the private PostgreSQL,
# so they go through ctest. Run by hand:
#   scripts/tsan-cluster.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${TSAN_JOBS:-3}"
cmake -S . -B build-tsan -G Ninja -DLUMO_TSAN=ON -DLUMO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-tsan -j "$jobs" test_internal_cluster
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir build-tsan -j 2 --output-on-failure \
  -R '^(pg_start|pg_stop|ClusterJoin\..*|ClusterSync\..*|MasterRoutes\..*|ClusterManagerRaces\..*)$'
