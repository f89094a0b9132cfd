#!/usr/bin/env bash
# Runs the UDP gateway's multi-threaded modes under ThreadSanitizer: a
# separate build tree with -DLUMO_TSAN=ON, then the gateway tests of those
# modes. Run by hand or from CI:
#   scripts/tsan-udpgw.sh               # parallel and performance
#   scripts/tsan-udpgw.sh ultra         # one mode's tests
#   scripts/tsan-udpgw.sh all           # every test of the gateway
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
jobs="${TSAN_JOBS:-3}"
cmake -S . -B build-tsan -G Ninja -DLUMO_TSAN=ON -DLUMO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-tsan -j "$jobs" test_udpgw
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
case "$mode" in
  all) filter="*" ;;
  "") filter="*/parallel:*/performance:PerfSender*:PerformanceMode*" ;;
  *) filter="*/${mode}" ;;
esac
# The gateway tests need no database; run the binary directly.
build-tsan/tests/test_udpgw --gtest_filter="$filter"
