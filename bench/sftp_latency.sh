#!/usr/bin/env bash
# The SFTP benchmark over a link with about 20 ms round trip (10 ms each way): sshd runs in one
# network namespace, vashel-sftp-bench in another, joined by scripts/latency-link.sh. Root only.
#   bench/sftp_latency.sh [megabytes=256] [build dir=build]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
megabytes="${1:-256}"
build="${2:-$root/build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/vashel-sftp-latency.XXXXXXXX")"
cleanup() {
  if [ -f "$work/link.env" ]; then
    # shellcheck disable=SC1091
    source "$work/link.env"
    ip netns exec "$VASHEL_LINK_SERVER_NS" bash "$root/scripts/sshd-test.sh" stop "$work/srv" || true
  fi
  bash "$root/scripts/latency-link.sh" stop "$work" || true
  rm -rf -- "$work"
}
trap cleanup EXIT
bash "$root/scripts/latency-link.sh" start "$work" 10 >/dev/null
# shellcheck disable=SC1091
source "$work/link.env"
ip netns exec "$VASHEL_LINK_SERVER_NS" env VASHEL_SSHD_LISTEN="$VASHEL_LINK_SERVER_IP" \
  bash "$root/scripts/sshd-test.sh" start "$work/srv" >/dev/null
ip netns exec "$VASHEL_LINK_CLIENT_NS" env VASHEL_SOURCE_DIR="$root" \
  "$build/bench/vashel-sftp-bench" "$megabytes" "$work/srv/env"
