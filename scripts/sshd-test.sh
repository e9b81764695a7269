#!/usr/bin/env bash
# A private OpenSSH server for the tests, on 127.0.0.1 only.
#
#   scripts/sshd-test.sh start DIR   starts everything under DIR (created when missing) and prints
#                                    the environment below, also written to DIR/env
#   scripts/sshd-test.sh env DIR     prints DIR/env again
#   scripts/sshd-test.sh relay DIR pass|reset|halfclose|blackhole
#                                    tells the relay what to do (see below)
#   scripts/sshd-test.sh stop DIR    stops sshd, the agent and the relay of DIR (idempotent)
#
# DIR gets its own sshd_config, an ed25519 host key, the client keys, an ssh-agent socket and
# the logs; outside DIR only the test user and (as root) /run/vashel-sshd-test/PORT, which holds
# the authorized keys, are touched. Every server started here is
# recorded in DIR/*.pid and ended by `stop`; call it from the test's teardown, also on failure.
#
# Environment printed by start (KEY=VALUE lines, no quoting needed):
#   VASHEL_SSHD_HOST              127.0.0.1 (VASHEL_SSHD_LISTEN overrides it, for benchmarks that
#                                 start sshd inside a private network namespace)
#   VASHEL_SSHD_PORT              the sshd port (free port chosen at start)
#   VASHEL_SSHD_USER              the test user (vashel-test; created with useradd when missing,
#                                 which needs root; as another user the current user is used
#                                 and VASHEL_SSHD_PASSWORD is empty)
#   VASHEL_SSHD_PASSWORD          the test user's password (VASHEL_SSHD_TEST_PASSWORD overrides)
#   VASHEL_SSHD_HOST_FINGERPRINT  Base64 (with "=" padding) of the SHA-256 of the host key blob
#   VASHEL_SSHD_KEY_ED25519       authorized ed25519 key, OpenSSH format, no passphrase
#   VASHEL_SSHD_KEY_ECDSA         authorized ECDSA P-256 key, OpenSSH format, no passphrase
#   VASHEL_SSHD_KEY_RSA           authorized RSA 3072 key, PEM format, passphrase-protected
#   VASHEL_SSHD_KEY_RSA_PASSPHRASE  its passphrase
#   VASHEL_SSHD_KEY_UNAUTHORIZED  an ed25519 key the server does not accept
#   VASHEL_SSHD_AGENT_SOCK        an ssh-agent socket holding one more authorized ed25519 key
#                                 (VASHEL_SSHD_KEY_AGENT); put it into SSH_AUTH_SOCK to use it
#   VASHEL_SSHD_KEY_AGENT         that key's file
#   VASHEL_SSHD_RELAY_PORT        a TCP relay on 127.0.0.1 in front of the sshd port; its mode:
#                                   pass       forward both ways (the start mode)
#                                   reset      reset every open relayed connection (RST), then pass
#                                   halfclose  shut down the direction towards every client (the
#                                              client reads end of stream), then pass
#                                   blackhole  keep connections open but drop all bytes both ways
#                                              (keepalive time-outs)
#   VASHEL_SSHD_LOG               the sshd log file
#
# Needs openssh-server, openssh-client, python3 and util-linux (flock); see scripts/packages/ssh.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() {
  echo "sshd-test: $*" >&2
  exit 1
}

# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"

# shellcheck source=lib/pidfile.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/pidfile.sh"

ensure_user() { # prints the user to log in as
  local user="vashel-test"
  if [ "$(id -u)" -ne 0 ]; then
    id -un
    return
  fi
  # Several test binaries may start at once; only one creates the user.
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

fingerprint_of() { # .pub file -> Base64 SHA-256 of the key blob, padded
  python3 - "$1" <<'EOF'
import base64, hashlib, sys
blob = base64.b64decode(open(sys.argv[1]).read().split()[1])
print(base64.b64encode(hashlib.sha256(blob).digest()).decode())
EOF
}

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  chmod 0755 "$dir"

  password="${VASHEL_SSHD_TEST_PASSWORD:-vashel-test-pw-4821}"
  local user
  user="$(ensure_user)"
  if [ "$(id -u)" -ne 0 ]; then password=""; fi

  mkdir -p "$dir/keys"
  rm -f "$dir"/keys/*
  ssh-keygen -q -t ed25519 -N '' -C vashel-host -f "$dir/keys/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C vashel-ed25519 -f "$dir/keys/id_ed25519"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C vashel-ecdsa -f "$dir/keys/id_ecdsa"
  local rsa_pass="rsa-pass-7731"
  ssh-keygen -q -t rsa -b 3072 -m PEM -N "$rsa_pass" -C vashel-rsa -f "$dir/keys/id_rsa"
  ssh-keygen -q -t ed25519 -N '' -C vashel-agent -f "$dir/keys/id_agent"
  ssh-keygen -q -t ed25519 -N '' -C vashel-unauthorized -f "$dir/keys/id_unauthorized"
  local port
  port="$(free_port)"
  # sshd reads the authorized keys as the test user, who may not be able to enter DIR: as root
  # they live in a world-readable directory of their own, removed by stop.
  local auth_dir="$dir"
  # A directory of its own per start (not named after the port, which a server that stops
  # later could still remove while another start reuses that port).
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/vashel-sshd-test
    chmod 0755 /run/vashel-sshd-test
    auth_dir="$(mktemp -d /run/vashel-sshd-test/XXXXXXXX)"
    chmod 0755 "$auth_dir"
    echo "$auth_dir" >"$dir/auth.dir"
  fi
  cat "$dir"/keys/id_ed25519.pub "$dir"/keys/id_ecdsa.pub "$dir"/keys/id_rsa.pub \
    "$dir"/keys/id_agent.pub >"$auth_dir/authorized_keys"
  chmod 0644 "$auth_dir/authorized_keys"
  # Tests copy the key files into their own HOME; make them readable for any test user.
  chmod 0600 "$dir"/keys/id_* "$dir"/keys/host_*
  chmod 0644 "$dir"/keys/*.pub

  local listen="${VASHEL_SSHD_LISTEN:-127.0.0.1}"
  cat >"$dir/sshd_config" <<EOF
ListenAddress $listen
Port $port
HostKey $dir/keys/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $auth_dir/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication yes
PermitEmptyPasswords no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin no
MaxAuthTries 30
MaxSessions 50
MaxStartups 100:30:200
LoginGraceTime 60
AllowTcpForwarding yes
AllowAgentForwarding no
X11Forwarding no
PrintMotd no
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
  mkdir -p /run/sshd 2>/dev/null || true
  /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd configuration rejected"
  # -D keeps sshd in the foreground of its own process, which we record and end ourselves.
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 &
  echo $! >"$dir/sshd.pid.own"
  wait_for_port "$port" 10 "$listen" || die "sshd did not start on port $port (see $dir/sshd.log)"

  rm -f "$dir/agent.sock"
  ssh-agent -D -a "$dir/agent.sock" >"$dir/agent.log" 2>&1 &
  echo $! >"$dir/agent.pid"
  for _ in $(seq 50); do
    [ -S "$dir/agent.sock" ] && break
    sleep 0.1
  done
  [ -S "$dir/agent.sock" ] || die "ssh-agent did not start"
  SSH_AUTH_SOCK="$dir/agent.sock" ssh-add -q "$dir/keys/id_agent" 2>/dev/null ||
    die "ssh-add failed"

  local relay_port control_port
  relay_port="$(free_port)"
  control_port="$(free_port)"
  python3 "$here/tcp-relay.py" "$relay_port" "$port" "$control_port" >"$dir/relay.log" 2>&1 &
  echo $! >"$dir/relay.pid"
  echo "$control_port" >"$dir/relay.control"
  wait_for_port "$relay_port" 10 || die "relay did not start"

  cat >"$dir/env" <<EOF
VASHEL_SSHD_HOST=$listen
VASHEL_SSHD_PORT=$port
VASHEL_SSHD_USER=$user
VASHEL_SSHD_PASSWORD=$password
VASHEL_SSHD_HOST_FINGERPRINT=$(fingerprint_of "$dir/keys/host_ed25519.pub")
VASHEL_SSHD_KEY_ED25519=$dir/keys/id_ed25519
VASHEL_SSHD_KEY_ECDSA=$dir/keys/id_ecdsa
VASHEL_SSHD_KEY_RSA=$dir/keys/id_rsa
VASHEL_SSHD_KEY_RSA_PASSPHRASE=$rsa_pass
VASHEL_SSHD_KEY_UNAUTHORIZED=$dir/keys/id_unauthorized
VASHEL_SSHD_KEY_AGENT=$dir/keys/id_agent
VASHEL_SSHD_AGENT_SOCK=$dir/agent.sock
VASHEL_SSHD_RELAY_PORT=$relay_port
VASHEL_SSHD_LOG=$dir/sshd.log
EOF
  cat "$dir/env"
}

relay() {
  local dir="$1" mode="$2"
  case "$mode" in pass | reset | halfclose | blackhole) ;; *) die "unknown relay mode $mode" ;; esac
  [ -f "$dir/relay.control" ] || die "no relay in $dir"
  local control
  control="$(cat "$dir/relay.control")"
  exec 3<>"/dev/tcp/127.0.0.1/$control" || die "relay control not reachable"
  echo "$mode" >&3
  local answer=""
  read -r -t 10 answer <&3 || true
  exec 3>&-
  [ "$answer" = "ok" ] || die "relay did not confirm $mode"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/relay.pid"
  stop_pidfile "$dir/agent.pid"
  stop_pidfile "$dir/sshd.pid.own"
  rm -f "$dir/agent.sock" "$dir/relay.control" "$dir/sshd.pid"
  if [ -f "$dir/auth.dir" ]; then
    local auth_dir
    auth_dir="$(cat "$dir/auth.dir")"
    case "$auth_dir" in /run/vashel-sshd-test/*) rm -rf -- "$auth_dir" ;; esac
    rm -f "$dir/auth.dir"
  fi
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|env|stop DIR | relay DIR MODE"
case "$cmd" in
  start) start "$dir" ;;
  env) cat "$dir/env" ;;
  relay) relay "$dir" "${3:-}" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
