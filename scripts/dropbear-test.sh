#!/usr/bin/env bash
# A private dropbear server for the tests, on 127.0.0.1 only, with its default channel window
# (24 KiB, far smaller than OpenSSH's) and OpenSSH's sftp-server behind its SFTP subsystem.
#
#   scripts/dropbear-test.sh start DIR   starts both servers below under DIR and prints the
#                                        environment, also written to DIR/env
#   scripts/dropbear-test.sh env DIR     prints DIR/env again
#   scripts/dropbear-test.sh stop DIR    stops the servers of DIR (idempotent)
#
# Password logins need root (dropbear reads the shadow file and changes to the user): as another
# user start fails. The test user is the one of scripts/sshd-test.sh (vashel-test), created with
# useradd when missing, with the same password.
#
# Environment printed by start:
#   VASHEL_DROPBEAR_HOST              127.0.0.1
#   VASHEL_DROPBEAR_PORT              dropbear with its defaults
#   VASHEL_DROPBEAR_NO_RENAME_PORT    a second dropbear whose every session runs sftp-server with
#                                     posix-rename@openssh.com refused, a server without that
#                                     extension
#   VASHEL_DROPBEAR_USER              the test user
#   VASHEL_DROPBEAR_PASSWORD          its password (VASHEL_SSHD_TEST_PASSWORD overrides)
#   VASHEL_DROPBEAR_HOST_FINGERPRINT  Base64 (with "=" padding) of the SHA-256 of the host key blob
#   VASHEL_DROPBEAR_LOG               the log of the first server
#
# Needs dropbear-bin, openssh-sftp-server, python3 and util-linux (flock); see
# scripts/packages/ssh.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/pidfile.sh
source "$here/lib/pidfile.sh"

sftp_server=/usr/lib/openssh/sftp-server

die() {
  echo "dropbear-test: $*" >&2
  exit 1
}

# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"

ensure_user() { # the user and password of scripts/sshd-test.sh
  local user="vashel-test"
  exec 9>/run/vashel-sshd-test.lock
  flock -w 30 9 || die "could not lock /run/vashel-sshd-test.lock"
  if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$user" >/dev/null || die "useradd $user failed"
  fi
  echo "$user:$password" | chpasswd || die "chpasswd failed"
  flock -u 9
  exec 9>&-
  echo "$user"
}

fingerprint_of() { # public key line on stdin -> Base64 SHA-256 of the key blob, padded
  python3 -c '
import base64, hashlib, sys
blob = base64.b64decode(sys.stdin.read().split()[1])
print(base64.b64encode(hashlib.sha256(blob).digest()).decode())'
}

start_one() { # name, port, [forced command]
  local name="$1" port="$2"
  local args=(-F -E -m -w -j -k -p "127.0.0.1:$port" -r "$dir/host_ed25519" -P "$dir/$name.pidfile")
  if [ $# -gt 2 ]; then args+=(-c "$3"); fi
  /usr/sbin/dropbear "${args[@]}" >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
  wait_for_port "$port" 10 || die "dropbear did not start on port $port (see $dir/$name.log)"
}

start() {
  [ "$(id -u)" -eq 0 ] || die "needs root for password logins"
  [ -x /usr/sbin/dropbear ] || die "dropbear is not installed (dropbear-bin)"
  [ -x "$sftp_server" ] || die "$sftp_server is missing (openssh-sftp-server)"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop >/dev/null 2>&1 || true
  password="${VASHEL_SSHD_TEST_PASSWORD:-vashel-test-pw-4821}"
  local user
  user="$(ensure_user)"
  rm -f "$dir/host_ed25519"
  dropbearkey -t ed25519 -f "$dir/host_ed25519" >/dev/null 2>&1 || die "dropbearkey failed"
  local port no_rename_port
  port="$(free_port)"
  no_rename_port="$(free_port)"
  start_one main "$port"
  start_one no-rename "$no_rename_port" "$sftp_server -P posix-rename"
  cat >"$dir/env" <<EOF
VASHEL_DROPBEAR_HOST=127.0.0.1
VASHEL_DROPBEAR_PORT=$port
VASHEL_DROPBEAR_NO_RENAME_PORT=$no_rename_port
VASHEL_DROPBEAR_USER=$user
VASHEL_DROPBEAR_PASSWORD=$password
VASHEL_DROPBEAR_HOST_FINGERPRINT=$(dropbearkey -y -f "$dir/host_ed25519" | grep '^ssh-' | fingerprint_of)
VASHEL_DROPBEAR_LOG=$dir/main.log
EOF
  cat "$dir/env"
}

stop() {
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/main.pid"
  stop_pidfile "$dir/no-rename.pid"
  rm -f "$dir/main.pidfile" "$dir/no-rename.pidfile"
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|env|stop DIR"
case "$cmd" in
  start) start ;;
  env) cat "$dir/env" ;;
  stop) stop ;;
  *) die "unknown command $cmd" ;;
esac
