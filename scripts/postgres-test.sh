#!/usr/bin/env bash
# A private PostgreSQL 15 server for the tests, on 127.0.0.1 only.
#
#   scripts/postgres-test.sh start DIR   initialises and starts a server for DIR (created when
#                                        missing) and prints the environment below, also written
#                                        to DIR/env
#   scripts/postgres-test.sh env DIR     prints DIR/env again
#   scripts/postgres-test.sh stop DIR    stops the server and removes its data (idempotent)
#
# The cluster lives in a private directory of its own (under DIR, or as root under TMPDIR owned
# by the postgres user, since the server refuses to run as root); its socket directory is
# private too. Logins (password, scram-sha-256, over TCP):
#   VASHEL_PG_USER / VASHEL_PG_PASSWORD          a superuser, with or without TLS
#   VASHEL_PG_TLS_USER / VASHEL_PG_TLS_PASSWORD  refused unless the connection uses TLS
# Also printed: VASHEL_PG_HOST (127.0.0.1), VASHEL_PG_PORT (free port chosen at start),
# VASHEL_PG_DATABASE (an empty database), VASHEL_PG_CA (the CA that signed the server's
# certificate for 127.0.0.1), VASHEL_PG_SOCKET_DIR, VASHEL_PG_BIN (psql's directory),
# VASHEL_PG_LOG.
# Needs postgresql-15, postgresql-client-15, openssl, python3, util-linux (runuser).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/test-tls.sh
source "$here/lib/test-tls.sh"

bin=/usr/lib/postgresql/15/bin
server_user=postgres

die() {
  echo "postgres-test: $*" >&2
  exit 1
}

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  [ -x "$bin/initdb" ] || die "PostgreSQL 15 is not installed ($bin/initdb)"

  local area
  if [ "$(id -u)" -eq 0 ]; then
    id "$server_user" >/dev/null 2>&1 || die "no user $server_user"
    area="$(mktemp -d "${TMPDIR:-/tmp}/vashel-pg.XXXXXX")"
    chown "$server_user" "$area"
  else
    area="$dir/cluster"
    mkdir -p "$area"
  fi
  chmod 0700 "$area"
  echo "$area" >"$dir/area"

  make_test_tls "$dir" || die "openssl failed"
  cp "$dir/server.crt" "$dir/server.key" "$dir/ca.crt" "$area/"
  chmod 0600 "$area/server.key"
  [ "$(id -u)" -ne 0 ] || chown "$server_user" "$area"/server.* "$area/ca.crt"

  local password="pg-admin-pw-5120" tls_password="pg-tls-pw-7781" port
  port="$(free_port)"
  printf '%s\n' "$password" >"$area/pwfile"
  [ "$(id -u)" -ne 0 ] || chown "$server_user" "$area/pwfile"
  as_user "$server_user" "$bin/initdb" -D "$area/data" -U vashel --pwfile="$area/pwfile" \
    -E UTF8 --locale=C --auth-local=trust --auth-host=scram-sha-256 >"$area/initdb.log" 2>&1 ||
    die "initdb failed (see $area/initdb.log)"
  rm -f "$area/pwfile"
  mkdir -p "$area/sock"
  [ "$(id -u)" -ne 0 ] || chown "$server_user" "$area/sock"
  cat >>"$area/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$area/sock'
ssl = on
ssl_cert_file = '$area/server.crt'
ssl_key_file = '$area/server.key'
ssl_ca_file = '$area/ca.crt'
max_connections = 60
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
  cat >"$area/data/pg_hba.conf" <<HBA
local     all  all                       trust
hostssl   all  vashel_tls  127.0.0.1/32  scram-sha-256
hostnossl all  vashel_tls  127.0.0.1/32  reject
host      all  all         127.0.0.1/32  scram-sha-256
HBA
  # -w waits (bounded by -t) until the server accepts connections.
  as_user "$server_user" "$bin/pg_ctl" -D "$area/data" -l "$area/server.log" -w -t 60 start \
    >/dev/null 2>&1 || die "server did not start (see $area/server.log)"
  as_user "$server_user" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$area/sock" -p "$port" \
    -U vashel -d postgres >/dev/null <<SQL || die "setting up roles failed"
CREATE ROLE vashel_tls LOGIN PASSWORD '$tls_password';
CREATE DATABASE vashel_test;
GRANT ALL ON DATABASE vashel_test TO vashel_tls;
SQL

  cat >"$dir/env" <<ENV
VASHEL_PG_HOST=127.0.0.1
VASHEL_PG_PORT=$port
VASHEL_PG_USER=vashel
VASHEL_PG_PASSWORD=$password
VASHEL_PG_TLS_USER=vashel_tls
VASHEL_PG_TLS_PASSWORD=$tls_password
VASHEL_PG_DATABASE=vashel_test
VASHEL_PG_CA=$dir/ca.crt
VASHEL_PG_SOCKET_DIR=$area/sock
VASHEL_PG_BIN=/usr/lib/postgresql/15/bin
VASHEL_PG_LOG=$area/server.log
ENV
  cat "$dir/env"
}

stop() {
  local dir="$1"
  [ -f "$dir/area" ] || return 0
  local area
  area="$(cat "$dir/area")"
  if [ -f "$area/data/postmaster.pid" ]; then
    as_user "$server_user" "$bin/pg_ctl" -D "$area/data" -m immediate -w -t 30 stop \
      >/dev/null 2>&1 || true
  fi
  case "$area" in
    */vashel-pg.* | "$dir/cluster") rm -rf -- "$area" ;;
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
