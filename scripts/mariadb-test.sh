#!/usr/bin/env bash
# A private MariaDB server for the tests, on 127.0.0.1 only.
#
#   scripts/mariadb-test.sh start DIR   initialises and starts a server for DIR (created when
#                                       missing) and prints the environment below, also written
#                                       to DIR/env
#   scripts/mariadb-test.sh env DIR     prints DIR/env again
#   scripts/mariadb-test.sh stop DIR    stops the server and removes its data (idempotent)
#
# The data directory lives in a private directory of its own (under DIR, or as root under TMPDIR
# owned by the mysql user, as whom the server runs); its socket is private too. The server's own
# defaults differ on purpose from what clients should see (time zone +03:00, latin1).
# Logins over TCP:
#   VASHEL_MARIADB_USER / VASHEL_MARIADB_PASSWORD          all privileges, with or without TLS
#   VASHEL_MARIADB_TLS_USER / VASHEL_MARIADB_TLS_PASSWORD  refused unless the connection uses TLS
# Also printed: VASHEL_MARIADB_HOST (127.0.0.1), VASHEL_MARIADB_PORT (free port chosen at start),
# VASHEL_MARIADB_DATABASE (an empty database), VASHEL_MARIADB_CA (the CA that signed the server's
# certificate for 127.0.0.1; no system trusts it), VASHEL_MARIADB_SOCKET, VASHEL_MARIADB_LOG.
# Needs mariadb-server, mariadb-client, openssl, python3, util-linux (runuser).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/test-tls.sh
source "$here/lib/test-tls.sh"
# shellcheck source=lib/pidfile.sh
source "$here/lib/pidfile.sh"

server_user=mysql

die() {
  echo "mariadb-test: $*" >&2
  exit 1
}

client() { # runs the client as root over the private socket
  mariadb --no-defaults -S "$area/mysqld.sock" -u root "$@"
}

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] || die "mariadb-server is not installed"

  if [ "$(id -u)" -eq 0 ]; then
    id "$server_user" >/dev/null 2>&1 || die "no user $server_user"
    area="$(mktemp -d "${TMPDIR:-/tmp}/vashel-mariadb.XXXXXX")"
  else
    area="$dir/server"
    mkdir -p "$area"
  fi
  chmod 0700 "$area"
  echo "$area" >"$dir/area"

  make_test_tls "$dir" || die "openssl failed"
  cp "$dir/server.crt" "$dir/server.key" "$dir/ca.crt" "$area/"
  chmod 0600 "$area/server.key"
  [ "$(id -u)" -ne 0 ] || chown -R "$server_user" "$area"

  local password="maria-pw-3318" tls_password="maria-tls-pw-9042" port
  port="$(free_port)"
  as_user "$server_user" mariadb-install-db --no-defaults --datadir="$area/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$area/install.log" 2>&1 ||
    die "mariadb-install-db failed (see $area/install.log)"
  # As root the server drops to the mysql user itself, so that $! is the server's own pid.
  local user_opt=()
  [ "$(id -u)" -ne 0 ] || user_opt=(--user="$server_user")
  /usr/sbin/mariadbd --no-defaults "${user_opt[@]}" --datadir="$area/data" \
    --port="$port" --bind-address=127.0.0.1 --socket="$area/mysqld.sock" \
    --pid-file="$area/mysqld.pid" --log-error="$area/server.log" --skip-name-resolve \
    --ssl-cert="$area/server.crt" --ssl-key="$area/server.key" --ssl-ca="$area/ca.crt" \
    --default-time-zone=+03:00 --character-set-server=latin1 --collation-server=latin1_swedish_ci \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 --max-connections=200 \
    >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"
  local ok=""
  for _ in $(seq 300); do
    if [ -S "$area/mysqld.sock" ] && client -e 'SELECT 1' >/dev/null 2>&1; then
      ok=1
      break
    fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ok" ] || die "server did not start (see $area/server.log)"
  client <<SQL || die "setting up users failed"
CREATE USER 'vashel'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'vashel'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER 'vashel_tls'@'127.0.0.1' IDENTIFIED BY '$tls_password' REQUIRE SSL;
GRANT ALL PRIVILEGES ON *.* TO 'vashel_tls'@'127.0.0.1';
CREATE DATABASE vashel_test;
SQL

  cat >"$dir/env" <<ENV
VASHEL_MARIADB_HOST=127.0.0.1
VASHEL_MARIADB_PORT=$port
VASHEL_MARIADB_USER=vashel
VASHEL_MARIADB_PASSWORD=$password
VASHEL_MARIADB_TLS_USER=vashel_tls
VASHEL_MARIADB_TLS_PASSWORD=$tls_password
VASHEL_MARIADB_DATABASE=vashel_test
VASHEL_MARIADB_CA=$dir/ca.crt
VASHEL_MARIADB_SOCKET=$area/mysqld.sock
VASHEL_MARIADB_LOG=$area/server.log
ENV
  cat "$dir/env"
}

stop() {
  local dir="$1"
  stop_pidfile "$dir/server.pid"
  [ -f "$dir/area" ] || return 0
  local area
  area="$(cat "$dir/area")"
  case "$area" in
    */vashel-mariadb.* | "$dir/server") rm -rf -- "$area" ;;
  esac
  rm -f "$dir/area"
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|env|stop DIR"
case "$cmd" in
  start) start "$dir" ;;
  env) cat "$dir/env" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
