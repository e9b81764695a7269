#!/usr/bin/env bash
# An S3 connection's card through the real window, against a private S3-compatible server on
# 127.0.0.1: its connect (Enter in the connections page's search, as the card's Connect) opens
# the files page with the connect dialog on that connection, which asks only for the secret key
# (none is saved), and the right pane then shows the bucket.
#   s3_card_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/s3-card-e2e-failure.png"
repo="$(cd "$e2e_here/../.." && pwd)"

s3_dir="$work/s3"
e2e_cleanup_hooks+=("bash '$repo/scripts/s3-test.sh' stop '$s3_dir' >/dev/null 2>&1")
while IFS= read -r line; do
  [ -n "$line" ] && export "${line%%=*}=${line#*=}"
done < <(bash "$repo/scripts/s3-test.sh" start "$s3_dir")
e2e_config <<YAML
version: 2
groups: []
connections:
- id: e2e-s3
  name: e2e-s3
  host: 127.0.0.1
  port: 443
  user: $VASHEL_S3_ACCESS_KEY
  securityType: password
  connectionType: s3
  s3Endpoint: $VASHEL_S3_ENDPOINT
  s3Region: us-east-1
  s3Bucket: $VASHEL_S3_BUCKET
  s3AccessKey: $VASHEL_S3_ACCESS_KEY
generalSettings:
  confirmBeforeDisconnect: false
YAML

start_app "$app"
type_line 'e2e-s3'
wait_for 10 title_is "Files - Vashel" || fail "the S3 card's connect did not open the files page (the window shows '$(xdotool getwindowname "$win")')"
sleep 1
# The keyboard is on the chosen connection; Tab goes to the secret key.
xdotool key Tab
type_line "$VASHEL_S3_SECRET_KEY"
in_pane() { grep -q "\\[files\\] right pane: s3://$VASHEL_S3_BUCKET" "$work/app.log"; }
wait_for 15 in_pane || fail "the S3 card's connection did not open in the right pane ($(grep 'files\\] s3' "$work/app.log" | tail -n 1))"
import -window root "$shots/s3-card-e2e.png" || fail "could not take the screenshot"
echo "[e2e] ok: the S3 card connected in the files page's right pane"
