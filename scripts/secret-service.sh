#!/usr/bin/env bash
# Runs a command with a private Secret Service: a D-Bus session bus and an unlocked gnome-keyring
# started by scripts/keyring-test.sh in a fresh directory, stopped and removed afterwards.
# Needs no display and no standard input, works as root.
#   scripts/secret-service.sh COMMAND [ARGS...]
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vashel-secret-service.XXXXXX")"
cleanup() {
  bash "$here/keyring-test.sh" stop "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$here/keyring-test.sh" start "$work" >/dev/null
export VASHEL_SECRET_SERVICE_DIR="$work"
export "$(cat "$work/env")"
set +e
"$@"
status=$?
set -e
exit "$status"
