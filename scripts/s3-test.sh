#!/usr/bin/env bash
# A private S3-compatible server for the tests, on 127.0.0.1 only.
#
#   scripts/s3-test.sh start DIR        starts everything under DIR (created when missing) and
#                                       prints the environment below, also written to DIR/env
#   scripts/s3-test.sh env DIR          prints DIR/env again
#   scripts/s3-test.sh fault DIR MODE   sets the checking proxy's fault (see below)
#   scripts/s3-test.sh stop DIR         stops the servers of DIR (idempotent)
#
# s3rver (scripts/s3rver/, installed by scripts/setup.d/s3.sh) keeps its objects in DIR/data; it
# does not check Signature Version 4, so a proxy in front of it (s3-check-proxy.py) recomputes
# every signature and body hash and refuses a wrong one as S3 does. A second s3rver serves TLS
# with a self-signed certificate (for the refusal of unverified peers).
#
# Environment printed by start (KEY=VALUE lines, no quoting needed):
#   VASHEL_S3_ENDPOINT         http://127.0.0.1:PORT of the checking proxy
#   VASHEL_S3_DIRECT_ENDPOINT  http://127.0.0.1:PORT of s3rver itself (no checks)
#   VASHEL_S3_TLS_ENDPOINT     https://127.0.0.1:PORT of the self-signed s3rver
#   VASHEL_S3_ACCESS_KEY, VASHEL_S3_SECRET_KEY  the credentials the proxy accepts
#   VASHEL_S3_BUCKET           a bucket for the tests (vashel-test), VASHEL_S3_EMPTY_BUCKET
#                              one that stays empty (vashel-empty)
#   VASHEL_S3_REQUEST_LOG      the proxy's log: one "METHOD PATH?QUERY STATUS" line per request
# Proxy faults (MODE): none; copy-error-200 (every copy answered 200 with an error document);
# complete-error-200 (every multipart completion answered so);
# delete-403-once (the next object DELETE answered 403); list-500 (listings answered 500);
# cut-body (object GET bodies cut off after half); get-403 (object GETs answered 403);
# get-drop-once (the next object GET closed without an answer); get-chunked (object GETs
# answered in chunks, without a Content-Length); list-deep (listings answered with a document
# nested 400,000 elements deep); list-huge, list-huge-chunked (listings answered with 17 MiB, with
# or without a Content-Length); list-token-same, list-token-cycle (listings answered by the
# service but marked truncated, with the same continuation token every time, or two in turn).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() {
  echo "s3-test: $*" >&2
  exit 1
}

# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"

# shellcheck source=lib/pidfile.sh
source "$here/lib/pidfile.sh"

s3rver() { # extra args...; runs in the background
  exec node --openssl-legacy-provider "$here/s3rver/node_modules/s3rver/bin/s3rver.js" "$@"
}

start() {
  local dir="$1"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  stop "$dir" >/dev/null 2>&1 || true
  [ -f "$here/s3rver/node_modules/s3rver/bin/s3rver.js" ] ||
    die "s3rver is not installed (run scripts/setup.sh)"
  mkdir -p "$dir/data" "$dir/tls-data"
  local port proxy_port tls_port
  port="$(free_port)"
  s3rver -d "$dir/data" -a 127.0.0.1 -p "$port" --silent --no-vhost-buckets \
    --configure-bucket vashel-test --configure-bucket vashel-empty \
    </dev/null >"$dir/s3rver.log" 2>&1 &
  echo $! >"$dir/s3rver.pid"
  wait_for_port "$port" 20 || die "s3rver did not start on port $port (see $dir/s3rver.log)"

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$dir/tls.key" -out "$dir/tls.crt" >/dev/null 2>&1 || die "openssl req failed"
  tls_port="$(free_port)"
  s3rver -d "$dir/tls-data" -a 127.0.0.1 -p "$tls_port" --silent --no-vhost-buckets \
    --key "$dir/tls.key" --cert "$dir/tls.crt" --configure-bucket vashel-test \
    </dev/null >"$dir/s3rver-tls.log" 2>&1 &
  echo $! >"$dir/s3rver-tls.pid"
  wait_for_port "$tls_port" 20 || die "TLS s3rver did not start (see $dir/s3rver-tls.log)"

  echo none >"$dir/fault"
  proxy_port="$(free_port)"
  python3 "$here/s3-check-proxy.py" --port "$proxy_port" --upstream "$port" \
    --access-key S3RVER --secret-key S3RVER --fault-file "$dir/fault" \
    --log "$dir/requests.log" </dev/null >"$dir/proxy.log" 2>&1 &
  echo $! >"$dir/proxy.pid"
  wait_for_port "$proxy_port" 20 || die "proxy did not start (see $dir/proxy.log)"

  cat >"$dir/env" <<ENV
VASHEL_S3_ENDPOINT=http://127.0.0.1:$proxy_port
VASHEL_S3_DIRECT_ENDPOINT=http://127.0.0.1:$port
VASHEL_S3_TLS_ENDPOINT=https://127.0.0.1:$tls_port
VASHEL_S3_ACCESS_KEY=S3RVER
VASHEL_S3_SECRET_KEY=S3RVER
VASHEL_S3_BUCKET=vashel-test
VASHEL_S3_EMPTY_BUCKET=vashel-empty
VASHEL_S3_REQUEST_LOG=$dir/requests.log
ENV
  cat "$dir/env"
}

fault() {
  local dir="$1" mode="$2"
  case "$mode" in
    none | copy-error-200 | complete-error-200 | delete-403-once | list-500 | cut-body | get-403 | \
      get-drop-once | get-chunked | list-deep | list-huge | list-huge-chunked | list-token-same | \
      list-token-cycle) ;;
  *) die "unknown fault $mode" ;;
  esac
  echo "$mode" >"$dir/fault.tmp"
  mv -f "$dir/fault.tmp" "$dir/fault"
}

stop() {
  local dir="$1"
  [ -d "$dir" ] || return 0
  stop_pidfile "$dir/proxy.pid"
  stop_pidfile "$dir/s3rver-tls.pid"
  stop_pidfile "$dir/s3rver.pid"
}

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|env|stop DIR | fault DIR MODE"
case "$cmd" in
  start) start "$dir" ;;
  env) cat "$dir/env" ;;
  fault) fault "$dir" "${3:-}" ;;
  stop) stop "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
