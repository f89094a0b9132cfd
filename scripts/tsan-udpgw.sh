#!/usr/bin/env bash
# Runs the UDP gateway's multi-threaded modes (parallel and performance, and
# the others for good measure) under ThreadSanitizer: a separate build tree
# with -DLUMO_TSAN=ON, then the gateway suites. Run by hand or from CI:
#   scripts/tsan-udpgw.sh            # every mode
#   scripts/tsan-udpgw.sh parallel   # one mode's tests
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
jobs="${TSAN_JOBS:-3}"
cmake -S . -B build-tsan -G Ninja -DLUMO_TSAN=ON -DLUMO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-tsan -j "$jobs" test_udpgw
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
if [[ -n "$mode" ]]; then
  filter="*/${mode}:*.*${mode}*"
else
  filter="*"
fi
# The gateway tests need no database; run the binary directly.
build-tsan/tests/test_udpgw --gtest_filter="$filter"
