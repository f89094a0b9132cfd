#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (ctest starts its own
# private PostgreSQL and the program itself where a test needs them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 900 "$@"
