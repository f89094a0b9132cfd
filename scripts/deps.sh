#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the server and the tests need.
# Idempotent: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev nlohmann-json3-dev libpqxx-dev libpq-dev libssh-dev libssl-dev
  libargon2-dev libcurl4-openssl-dev libqrencode-dev libpng-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  postgresql-15 postgresql-client-15
  python3 python3-cryptography python3-aiosmtpd
  argon2 sshpass openssh-client openssl curl netcat-openbsd zbar-tools tmux procps
  chromium nodejs
)

missing=()
# npm comes with some builds of nodejs and as its own package in Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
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
