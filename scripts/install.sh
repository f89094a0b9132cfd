#!/usr/bin/env bash
# Installs lumo-vpn as the systemd service "lumo-vpn" on a Debian 12 server.
#
#   sudo scripts/install.sh [--postgres] [--destdir DIR] [--no-system] [--binary FILE]
#
#   --postgres     create the PostgreSQL role and database named in the
#                  environment file on this machine's PostgreSQL (Debian's
#                  "postgresql" service), with a random password that is
#                  written only into the environment file
#   --destdir DIR  install under DIR instead of / (for packaging and tests;
#                  root is then not required and systemctl is not run)
#   --no-system    install no packages and run no systemctl (for tests)
#   --binary FILE  install FILE as the program instead of building it
#
# PGHOST and PGPORT, when set, name the PostgreSQL server for --postgres and
# for the DB_HOST/DB_PORT of a new environment file.
#
# What it does, each step only when needed (a second run changes nothing):
#   packages for building and running the server (scripts/deps.sh server);
#   a Release build in ./build-release and /usr/local/bin/lumo-vpn;
#   /etc/lumo (0700), the environment file /etc/lumo/lumo-vpn.env (0600,
#   never overwritten) and the SSH host key /etc/lumo/ssh_host_key (never
#   replaced); the working directory /var/lib/lumo (0700);
#   /etc/systemd/system/lumo-vpn.service, enabled and started (restarted when
#   the program or the unit changed).
set -euo pipefail

usage() {
  sed -n '4,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

postgres=0 destdir="" no_system=0 binary=""
while [ $# -gt 0 ]; do
  case "$1" in
  --postgres) postgres=1 ;;
  --destdir) [ $# -ge 2 ] || usage; destdir=$2; shift ;;
  --destdir=*) destdir=${1#--destdir=} ;;
  --no-system) no_system=1 ;;
  --binary) [ $# -ge 2 ] || usage; binary=$2; shift ;;
  --binary=*) binary=${1#--binary=} ;;
  -h | --help) usage ;;
  *) echo "install.sh: unknown option: $1" >&2; usage ;;
  esac
  shift
done

if [ -z "$destdir" ] && [ "$(id -u)" != 0 ]; then
  echo "install.sh: must run as root (it installs packages, writes /etc/lumo and /usr/local/bin and manages the lumo-vpn service): sudo $0 $*" >&2
  exit 1
fi

src=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "$destdir" ]; then
  mkdir -p "$destdir"
  destdir=$(cd "$destdir" && pwd)
  [ "$destdir" = / ] && destdir=""
fi
if [ -n "$binary" ]; then
  [ -f "$binary" ] || { echo "install.sh: no such program: $binary" >&2; exit 1; }
  binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
fi

etc=$destdir/etc/lumo
env_file=$etc/lumo-vpn.env
key=$etc/ssh_host_key
bin=$destdir/usr/local/bin/lumo-vpn
unit=$destdir/etc/systemd/system/lumo-vpn.service
workdir=$destdir/var/lib/lumo
changed=0  # the program or the unit changed: a running service restarts

say() { echo "install.sh: $*" >&2; }

# copy_file SRC DEST MODE: installs SRC as DEST unless DEST already holds the
# same bytes and mode (then neither content nor time stamps change).
copy_file() {
  local from=$1 to=$2 mode=$3
  if [ -f "$to" ] && cmp -s "$from" "$to" && [ "$(stat -c %a "$to")" = "${mode#0}" ]; then
    return 1
  fi
  mkdir -p "$(dirname "$to")"
  install -m "$mode" "$from" "$to.new"
  mv -f "$to.new" "$to"
  say "installed ${to#"$destdir"}"
}

# ensure_dir DIR MODE
ensure_dir() {
  mkdir -p "$1"
  [ "$(stat -c %a "$1")" = "${2#0}" ] || chmod "$2" "$1"
}

# env_value NAME: the value of NAME=... in the environment file ("" when absent),
# without the quotes systemd allows around it.
env_value() {
  local v
  v=$(sed -n "s/^[[:space:]]*$1=//p" "$env_file" | tail -n 1)
  v=${v%\"}; v=${v#\"}; v=${v%\'}; v=${v#\'}
  printf '%s' "$v"
}

random_password() {
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'
}

install_packages() {
  if [ "$no_system" = 1 ]; then return 0; fi
  "$src/scripts/deps.sh" server
  if [ "$postgres" = 1 ]; then
    dpkg-query -W -f='${Status}' postgresql 2>/dev/null | grep -q "install ok installed" || {
      say "installing postgresql"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postgresql >/dev/null
    }
  fi
}

install_program() {
  if [ -z "$binary" ]; then
    cmake -S "$src" -B "$src/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCH=OFF >/dev/null
    cmake --build "$src/build-release" --target lumo-vpn -j "$(nproc)"
    binary=$src/build-release/src/lumo-vpn
  fi
  if copy_file "$binary" "$bin" 0755; then changed=1; fi
}

# The environment file is the operator's: written once, never touched again.
write_env_file() {
  if [ -e "$env_file" ]; then return 0; fi
  local password="" db_host=127.0.0.1
  if [ "$postgres" = 1 ]; then password=$(random_password); fi
  # PGHOST, when it names a host rather than a socket directory, is the server.
  case "${PGHOST:-}" in "" | /*) ;; *) db_host=$PGHOST ;; esac
  local tmp
  tmp=$(mktemp "$etc/.lumo-vpn.env.XXXXXX")
  chmod 600 "$tmp"
  cat > "$tmp" <<ENV
# Environment of the lumo-vpn service (EnvironmentFile of lumo-vpn.service).
# Written once by scripts/install.sh and never overwritten. After a change:
#   systemctl restart lumo-vpn
DB_HOST=$db_host
DB_PORT=${PGPORT:-5432}
DB_USER=lumo
DB_PASSWORD=$password
DB_NAME=lumo_db
DB_SSLMODE=disable
# DB_MAX_CONNS=10
# DB_MIN_CONNS=2
# Password of the first administrator (login "admin"), used once when the
# first start creates the account; the built-in default is quill947.
# LUMO_ADMIN_INITIAL_PASSWORD=
# APP_ENV=production marks the session cookie Secure: set it only when the
# panel is reached through HTTPS.
# APP_ENV=production
ENV
  mv "$tmp" "$env_file"
  say "wrote ${env_file#"$destdir"}"
}

write_host_key() {
  if [ -e "$key" ]; then return 0; fi
  ssh-keygen -q -t ed25519 -N "" -C "lumo-vpn" -f "$key"
  say "created the SSH host key ${key#"$destdir"}"
}

install_unit() {
  if copy_file "$src/packaging/lumo-vpn.service" "$unit" 0644; then changed=1; fi
}

# Runs psql as PostgreSQL's superuser (peer login as the "postgres" system
# user; PGHOST/PGPORT in the environment choose another server).
psql_admin() {
  if [ "$(id -u)" = 0 ]; then
    (cd / && runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -d postgres "$@")
  else
    psql -X -q -v ON_ERROR_STOP=1 -d postgres "$@"
  fi
}

setup_postgres() {
  if [ "$postgres" != 1 ]; then return 0; fi
  if [ "$no_system" = 0 ] && [ -z "$destdir" ]; then
    systemctl enable --now postgresql >/dev/null 2>&1 || systemctl start postgresql
    local i
    for i in $(seq 1 30); do
      pg_isready -q && break
      sleep 1
    done
  fi
  local user name password
  user=$(env_value DB_USER) name=$(env_value DB_NAME) password=$(env_value DB_PASSWORD)
  if [ -z "$user" ] || [ -z "$name" ]; then
    say "DB_USER and DB_NAME must be set in ${env_file#"$destdir"} for --postgres"
    exit 1
  fi
  local role_exists
  role_exists=$(psql_admin -tA -v user="$user" <<'SQL'
SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'user');
SQL
  )
  if [ "$role_exists" != t ] && [ -z "$password" ]; then
    say "DB_PASSWORD is empty in ${env_file#"$destdir"}: set it (or remove the file) and run again"
    exit 1
  fi
  # The password travels in psql's environment, never on a command line.
  # An existing role keeps its password; a new one gets the file's.
  LUMO_DB_PASSWORD=$password psql_admin -v user="$user" -v name="$name" <<'SQL'
\getenv password LUMO_DB_PASSWORD
SELECT NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'user') AS new_role,
       NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = :'name') AS new_db \gset
\if :new_role
  CREATE ROLE :"user" LOGIN PASSWORD :'password';
  \warn 'install.sh: created the PostgreSQL role' :"user"
\endif
\if :new_db
  CREATE DATABASE :"name" OWNER :"user" ENCODING 'UTF8' TEMPLATE template0;
  \warn 'install.sh: created the PostgreSQL database' :"name"
\endif
SQL
}

start_service() {
  # systemd knows nothing of a unit staged under --destdir.
  if [ "$no_system" = 1 ] || [ -n "$destdir" ]; then return 0; fi
  systemctl daemon-reload
  systemctl enable --quiet lumo-vpn
  # A unit that hit its start limit refuses every start until reset.
  systemctl reset-failed lumo-vpn 2>/dev/null || true
  if [ "$changed" = 1 ]; then
    systemctl restart lumo-vpn
  else
    systemctl start lumo-vpn
  fi
  sleep 2
  if ! systemctl is-active --quiet lumo-vpn; then
    say "the service did not stay up: see journalctl -u lumo-vpn (database settings: /etc/lumo/lumo-vpn.env)"
    exit 1
  fi
}

report() {
  local host
  host=$(hostname -I 2>/dev/null | awk '{print $1}')
  cat <<TEXT
lumo-vpn is installed.
  panel:              http://${host:-127.0.0.1}:81
  first login:        admin, password quill947 (or LUMO_ADMIN_INITIAL_PASSWORD from
                      /etc/lumo/lumo-vpn.env) at the first start; change it after logging in
  settings:           /etc/lumo/lumo-vpn.env (DB_*), /etc/lumo/config.json
  working directory:  /var/lib/lumo (.pipeline.json, data/vpn.db)
  logs:               journalctl -u lumo-vpn
TEXT
}

install_packages
install_program
ensure_dir "$etc" 0700
write_env_file
write_host_key
ensure_dir "$workdir" 0700
install_unit
setup_postgres
start_service
report
