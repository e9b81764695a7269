#!/usr/bin/env bash
# A private FTP server for the tests, on the loopback interface only.
#
#   scripts/ftpd-test.sh start DIR [SWITCHES]  starts a server under DIR (created when missing)
#                                              and prints the environment below, also written to
#                                              DIR/env
#   scripts/ftpd-test.sh env DIR               prints DIR/env again
#   scripts/ftpd-test.sh stop DIR              stops the server of DIR and removes its served root
#                                              when that lies outside DIR (idempotent)
#
# Switches of start:
#   --vsftpd              vsftpd instead of pyftpdlib (needs root: it logs a system user in
#                         through PAM); without root or without vsftpd installed, start exits 77
#   --no-size             pyftpdlib only: the server does not know SIZE
#   --pasv-address ADDR   pyftpdlib only: the PASV reply names ADDR (for instance 127.0.0.2)
#   --ipv6                pyftpdlib only: listen on ::1 instead of 127.0.0.1 (exits 77 when the
#                         machine has no IPv6 loopback)
#   --throttle BYTES      pyftpdlib only: every data connection moves at most BYTES per second
#
# Environment printed by start (KEY=VALUE lines, no quoting needed):
#   VASHEL_FTPD_KIND       pyftpdlib or vsftpd
#   VASHEL_FTPD_HOST       127.0.0.1 (or ::1 with --ipv6)
#   VASHEL_FTPD_PORT       the control port (a free port chosen at start)
#   VASHEL_FTPD_USER       the FTP user
#   VASHEL_FTPD_PASSWORD   its password
#   VASHEL_FTPD_ROOT       the directory the user logs into (the server's "/" for pyftpdlib, the
#                          login directory for vsftpd); writable by the FTP user
#   VASHEL_FTPD_LOG        the server's log file
#
# pyftpdlib runs as the calling user. vsftpd runs as root and serves the system user vashel-ftp
# (created with useradd when missing; its password is set on every start); its root lies under
# DIR when that user can write there, else in a private directory under /tmp that stop removes.
# Passive data ports come from a range of free ports chosen at start.
# Needs /usr/bin/python3 with python3-pyftpdlib, vsftpd, util-linux (flock); see
# scripts/packages/ftp.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python=/usr/bin/python3

die() {
  echo "ftpd-test: $*" >&2
  exit 1
}

unavailable() {
  echo "ftpd-test: $*" >&2
  exit 77
}

# shellcheck source=lib/pidfile.sh
source "$here/lib/pidfile.sh"

free_port() {
  "$python" - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

free_port_range() { # prints LOW-HIGH: 16 consecutive ports that can all be bound right now
  "$python" - <<'EOF'
import random, socket
for _ in range(200):
    low = random.randrange(30000, 60000 - 16)
    socks = []
    try:
        for p in range(low, low + 16):
            s = socket.socket()
            socks.append(s)
            s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        for s in socks:
            s.close()
    print(f"{low}-{low + 15}")
    break
else:
    raise SystemExit("no free port range")
EOF
}

wait_for_file() { # file, seconds
  local file="$1" tries=$(($2 * 10))
  while ((tries-- > 0)); do
    [ -s "$file" ] && return 0
    sleep 0.1
  done
  return 1
}

wait_for_port() { # host, port, seconds
  local host="$1" port="$2" tries=$(($3 * 10))
  while ((tries-- > 0)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

random_password() {
  "$python" -c 'import secrets; print("ftp-" + secrets.token_hex(8))'
}

ensure_vsftpd_user() { # user, password
  local user="$1" password="$2"
  exec 9>/run/vashel-ftpd-test.lock
  flock -w 30 9 || die "could not lock /run/vashel-ftpd-test.lock"
  if ! id "$user" >/dev/null 2>&1; then
    # vsftpd enters the home directory before local_root, so it must exist.
    useradd --no-create-home --home-dir / --shell /bin/bash "$user" >/dev/null ||
      die "useradd $user failed"
  fi
  echo "$user:$password" | chpasswd || die "chpasswd failed"
  flock -u 9
  exec 9>&-
}

start_pyftpdlib() { # dir, host, no_size, pasv_address, throttle
  local dir="$1" host="$2" no_size="$3" pasv_address="$4" throttle="$5"
  "$python" -c 'import pyftpdlib' 2>/dev/null || unavailable "python3-pyftpdlib is not installed"
  local user=vashel password root="$dir/root"
  password="$(random_password)"
  mkdir -p "$root"
  (umask 077 && echo "$password" >"$dir/password")
  local args=(--host "$host" --port-file "$dir/port" --user "$user"
    --password-file "$dir/password" --root "$root" --passive-ports "$(free_port_range)")
  if [ "$no_size" = 1 ]; then args+=(--no-size); fi
  if [ -n "$pasv_address" ]; then args+=(--pasv-address "$pasv_address"); fi
  if [ -n "$throttle" ]; then args+=(--throttle "$throttle"); fi
  rm -f "$dir/port"
  "$python" "$here/ftpd-test-server.py" "${args[@]}" >>"$dir/server.log" 2>&1 &
  echo $! >"$dir/server.pid"
  wait_for_file "$dir/port" 10 || die "pyftpdlib did not start (see $dir/server.log)"
  local port
  port="$(cat "$dir/port")"
  write_env "$dir" pyftpdlib "$host" "$port" "$user" "$password" "$root" "$dir/server.log"
}

start_vsftpd() { # dir
  local dir="$1"
  [ "$(id -u)" -eq 0 ] || unavailable "vsftpd needs root"
  [ -x /usr/sbin/vsftpd ] || unavailable "vsftpd is not installed"
  local user=vashel-ftp password
  password="${VASHEL_FTPD_TEST_PASSWORD:-vashel-ftp-pw-5307}"
  ensure_vsftpd_user "$user" "$password"
  local root="$dir/root"
  mkdir -p "$root"
  chown "$user:" "$root"
  if ! runuser -u "$user" -- test -w "$root" 2>/dev/null; then
    rm -rf -- "$root"
    root="$(mktemp -d /tmp/vashel-ftpd.XXXXXXXX)"
    chmod 0755 "$root"
    chown "$user:" "$root"
    echo "$root" >"$dir/root.outside"
  fi
  # vsftpd insists on an empty, root-owned directory that the FTP user cannot write.
  mkdir -p "$dir/empty"
  chown root: "$dir/empty"
  chmod 0555 "$dir/empty"
  local port range
  port="$(free_port)"
  range="$(free_port_range)"
  cat >"$dir/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$root
chroot_local_user=NO
pasv_enable=YES
pasv_min_port=${range%-*}
pasv_max_port=${range#*-}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$dir/empty
pam_service_name=vsftpd
userlist_enable=NO
dirmessage_enable=NO
utf8_filesystem=YES
xferlog_enable=YES
vsftpd_log_file=$dir/server.log
ftpd_banner=vashel test vsftpd ready.
EOF
  /usr/sbin/vsftpd "$dir/vsftpd.conf" >>"$dir/server.log" 2>&1 &
  echo $! >"$dir/server.pid"
  wait_for_port 127.0.0.1 "$port" 10 || die "vsftpd did not start on port $port (see $dir/server.log)"
  write_env "$dir" vsftpd 127.0.0.1 "$port" "$user" "$password" "$root" "$dir/server.log"
}

write_env() { # dir kind host port user password root log
  cat >"$1/env" <<EOF
VASHEL_FTPD_KIND=$2
VASHEL_FTPD_HOST=$3
VASHEL_FTPD_PORT=$4
VASHEL_FTPD_USER=$5
VASHEL_FTPD_PASSWORD=$6
VASHEL_FTPD_ROOT=$7
VASHEL_FTPD_LOG=$8
EOF
  cat "$1/env"
}

start() {
  local dir="$1"
  shift
  local vsftpd=0 no_size=0 pasv_address="" throttle="" host=127.0.0.1
  while (($#)); do
    case "$1" in
      --vsftpd) vsftpd=1 ;;
      --no-size) no_size=1 ;;
      --pasv-address)
        pasv_address="${2:-}"
        shift
        ;;
      --ipv6) host=::1 ;;
      --throttle)
        throttle="${2:-}"
        shift
        ;;
      *) die "unknown switch $1" ;;
    esac
    shift
  done
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  chmod 0755 "$dir"
  if [ "$host" = ::1 ] && ! grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
    unavailable "no IPv6 loopback"
  fi
  if [ "$vsftpd" = 1 ]; then
    start_vsftpd "$dir"
  else
    start_pyftpdlib "$dir" "$host" "$no_size" "$pasv_address" "$throttle"
  fi
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/server.pid"
  if [ -f "$dir/root.outside" ]; then
    local outside
    outside="$(cat "$dir/root.outside")"
    case "$outside" in /tmp/vashel-ftpd.*) rm -rf -- "$outside" ;; esac
    rm -f "$dir/root.outside"
  fi
  rm -f "$dir/port" "$dir/password"
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR [switches] | env DIR | stop DIR"
case "$cmd" in
  start)
    shift 2
    start "$dir" "$@"
    ;;
  env) cat "$dir/env" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
