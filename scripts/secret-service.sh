#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus whose Secret Service is a gnome-keyring
# daemon with a fresh login keyring, unlocked with a test password. Needs no display and no
# standard input, works as root. The bus, the daemon and the keyring files go away afterwards.
#   scripts/secret-service.sh COMMAND [ARGS...]
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "[secret-service] $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/vashel-secret-service.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"
mkdir -m 700 "$work/runtime"
export VASHEL_SECRET_SERVICE_DIR="$work"

# Inside the bus: start the daemon with its own home, wait (bounded) until it owns the Secret
# Service name, then run the command; the daemon leaves with the bus.
inner='
set -eu
printf %s vashel-test-keyring |
  HOME="$VASHEL_SECRET_SERVICE_DIR/home" XDG_DATA_HOME="$VASHEL_SECRET_SERVICE_DIR/data" \
  XDG_RUNTIME_DIR="$VASHEL_SECRET_SERVICE_DIR/runtime" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "[secret-service] the keyring daemon did not start within 10 s" >&2
    exit 3
  fi
  sleep 0.1
done
"$@"
'
set +e
dbus-run-session -- sh -c "$inner" secret-service "$@" 2> >(grep -v "Failed to set fd limit" >&2)
status=$?
set -e
exit "$status"
