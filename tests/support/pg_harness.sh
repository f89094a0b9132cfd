#!/usr/bin/env bash
# CTest fixture: one private PostgreSQL for the whole test run.
#   pg_harness.sh start STATE_DIR  -> STATE_DIR/env holds PGHOST, PGPORT, PGUSER, PGDATA
#   pg_harness.sh stop STATE_DIR
# The data lives in a fresh directory under /tmp (readable by the postgres
# user even when the checkout is not).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pg="$here/../../scripts/pg.sh"
cmd=$1; state=$2
case "$cmd" in
start)
  mkdir -p "$state"
  if [ -f "$state/env" ]; then "$0" stop "$state"; fi
  data=$(mktemp -d /tmp/lumo-pgtest.XXXXXX)
  chmod 755 "$data"
  "$pg" start "$data/data" > "$state/env.tmp"
  mv "$state/env.tmp" "$state/env"
  cat "$state/env"
  ;;
stop)
  [ -f "$state/env" ] || exit 0
  data=$(sed -n 's/^PGDATA=//p' "$state/env")
  "$pg" stop "$data" || true
  rm -rf "$(dirname "$data")" "$state/env"
  ;;
esac
