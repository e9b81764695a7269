#!/usr/bin/env bash
# Two private network namespaces joined through a vde2 wirefilter that delays every frame, for
# benchmarks over a slow link (root only).
#
#   scripts/latency-link.sh start DIR DELAY_MS   creates the link under DIR and prints the
#                                                environment below, also written to DIR/link.env
#   scripts/latency-link.sh stop DIR             ends the switches and the filter, removes the
#                                                namespaces (idempotent)
#
#   VASHEL_LINK_CLIENT_NS / VASHEL_LINK_SERVER_NS   the two namespaces (run with ip netns exec)
#   VASHEL_LINK_CLIENT_IP / VASHEL_LINK_SERVER_IP   their addresses (10.77.0.1 and 10.77.0.2)
# DELAY_MS applies in each direction, so the round trip is twice that. Needs vde2 and iproute2
# (scripts/packages/transfer.txt).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/pidfile.sh
source "$here/lib/pidfile.sh"

die() {
  echo "latency-link: $*" >&2
  exit 1
}

start() {
  local dir="$1" delay="$2"
  [ "$(id -u)" -eq 0 ] || die "needs root"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  local tag
  tag="$(printf '%s' "$dir" | sha256sum | cut -c1-8)"
  local cns="vashel-c-$tag" sns="vashel-s-$tag"
  echo "$cns $sns" >"$dir/link.ns"
  ip netns add "$cns"
  ip netns add "$sns"
  ip netns exec "$cns" vde_switch -t vtap0 -s "$dir/sw-c" -d -p "$dir/sw-c.pid" >/dev/null
  ip netns exec "$sns" vde_switch -t vtap0 -s "$dir/sw-s" -d -p "$dir/sw-s.pid" >/dev/null
  wirefilter -v "$dir/sw-c:$dir/sw-s" -d "$delay" --daemon --pidfile "$dir/wf.pid" >/dev/null
  ip netns exec "$cns" sh -c 'ip link set lo up && ip addr add 10.77.0.1/24 dev vtap0 && ip link set vtap0 up'
  ip netns exec "$sns" sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vtap0 && ip link set vtap0 up'
  cat >"$dir/link.env" <<ENV
VASHEL_LINK_CLIENT_NS=$cns
VASHEL_LINK_SERVER_NS=$sns
VASHEL_LINK_CLIENT_IP=10.77.0.1
VASHEL_LINK_SERVER_IP=10.77.0.2
ENV
  cat "$dir/link.env"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/wf.pid"
  stop_pidfile "$dir/sw-c.pid"
  stop_pidfile "$dir/sw-s.pid"
  if [ -f "$dir/link.ns" ]; then
    for ns in $(cat "$dir/link.ns"); do
      case "$ns" in vashel-[cs]-*) ip netns del "$ns" 2>/dev/null || true ;; esac
    done
    rm -f "$dir/link.ns"
  fi
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR DELAY_MS | stop DIR"
case "$cmd" in
  start) start "$dir" "${3:-10}" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
