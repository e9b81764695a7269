#!/usr/bin/env bash
# A private Secret Service for tests: a D-Bus session bus and an unlocked gnome-keyring under DIR.
#
#   scripts/keyring-test.sh start DIR   starts both and prints DBUS_SESSION_BUS_ADDRESS=...
#                                       (also written to DIR/env); HOME, XDG_DATA_HOME and
#                                       XDG_RUNTIME_DIR of the keyring point into DIR
#   scripts/keyring-test.sh stop DIR    ends both (idempotent)
#
# The keyring's password is empty; nothing outside DIR is touched.
set -euo pipefail

die() {
  echo "keyring-test: $*" >&2
  exit 1
}

# shellcheck source=lib/pidfile.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/pidfile.sh"

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir"
  mkdir -p "$dir/home" "$dir/data"
  mkdir -p -m 0700 "$dir/run"
  local bus="unix:path=$dir/bus"
  dbus-daemon --session --fork --print-pid=1 --address="$bus" >"$dir/dbus.pid" ||
    die "dbus-daemon did not start"
  export DBUS_SESSION_BUS_ADDRESS="$bus" HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
    XDG_RUNTIME_DIR="$dir/run"
  # A line with an empty password unlocks (and on first start creates) the login keyring.
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$dir/keyring.log" 2>&1 &
  echo $! >"$dir/keyring.pid"
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; then
      echo "DBUS_SESSION_BUS_ADDRESS=$bus" | tee "$dir/env"
      return 0
    fi
    sleep 0.1
  done
  die "gnome-keyring did not register on the bus (see $dir/keyring.log)"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/keyring.pid"
  stop_pidfile "$dir/dbus.pid"
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|stop DIR"
case "$cmd" in
  start) start "$dir" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
