#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the server and the tests need.
#   scripts/deps.sh          everything (build, server, tests)
#   scripts/deps.sh server   only what building and running the server needs
#                            (scripts/install.sh uses this)
# Idempotent: only missing packages are installed.
set -euo pipefail

SERVER_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev nlohmann-json3-dev libpqxx-dev libpq-dev libssh-dev libssl-dev
  libargon2-dev libcurl4-openssl-dev libqrencode-dev libpng-dev libsqlite3-dev zlib1g-dev
  openssh-client ca-certificates
)
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev
  postgresql-15 postgresql-client-15
  python3 python3-cryptography python3-aiosmtpd
  argon2 sshpass openssl curl netcat-openbsd zbar-tools tmux procps systemd
  chromium nodejs
)

case "${1:-all}" in
server) PACKAGES=("${SERVER_PACKAGES[@]}") ;;
all) PACKAGES=("${SERVER_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
*) echo "usage: deps.sh [server]" >&2; exit 2 ;;
esac

missing=()
# npm comes with some builds of nodejs and as its own package in Debian's.
if [ "${1:-all}" = all ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
