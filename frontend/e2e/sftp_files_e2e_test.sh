#!/usr/bin/env bash
# An SFTP pane through the real window against a private sshd on 127.0.0.1: it opens from a
# saved connection (key login, the host key already trusted), a local file dragged into it
# goes through the transfer queue and arrives intact (checked with sha256sum over ssh), and a
# remote text file opened in the editor and saved with Ctrl+S reads back with the edit; a host
# whose key is not trusted yet gets the trust dialog, and a key with a passphrase asks for it
# (used for that connect only). Skips
# (exit 77) while the program has no SFTP commands yet.
#   sftp_files_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/files_lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/sftp-files-e2e-failure.png"
repo="$(cd "$e2e_here/../.." && pwd)"

sshd_dir="$work/sshd"
e2e_cleanup_hooks+=("bash '$repo/scripts/sshd-test.sh' stop '$sshd_dir' >/dev/null 2>&1")
# Each line split at its first "=" only: values may end in "=" (base64 padding).
while IFS= read -r line; do
  [ -n "$line" ] && export "${line%%=*}=${line#*=}"
done < <(bash "$repo/scripts/sshd-test.sh" start "$sshd_dir")

remote() {
  ssh -i "$VASHEL_SSHD_KEY_ED25519" -p "$VASHEL_SSHD_PORT" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$VASHEL_SSHD_USER@$VASHEL_SSHD_HOST" "$@"
}
tag="vashel-e2e-$$-$RANDOM"
payload="$tag.bin"
note="$tag-note.txt"
# Before the server stops.
e2e_cleanup_hooks=("remote rm -f -- '$payload' '$note' >/dev/null 2>&1" "${e2e_cleanup_hooks[@]}")
remote "printf 'remote note' >'$note'" || fail "could not write the remote fixture over ssh"

head -c 3000000 /dev/urandom >"$HOME/$payload"
payload_sha="$(sha256sum <"$HOME/$payload" | cut -d' ' -f1)"
e2e_config <<YAML
version: 2
groups: []
connections:
- id: e2e-sftp
  name: e2e-sftp
  host: $VASHEL_SSHD_HOST
  port: $VASHEL_SSHD_PORT
  user: $VASHEL_SSHD_USER
  securityType: key
  keyPath: $VASHEL_SSHD_KEY_ED25519
- id: e2e-trust
  name: e2e-trust
  host: localhost
  port: $VASHEL_SSHD_PORT
  user: $VASHEL_SSHD_USER
  securityType: key
  keyPath: $VASHEL_SSHD_KEY_RSA
knownHosts:
- host: $VASHEL_SSHD_HOST
  port: $VASHEL_SSHD_PORT
  fingerprint: $VASHEL_SSHD_HOST_FINGERPRINT
YAML

start_app "$app"
open_files_page
# The dialog opens on SFTP with the saved connection chosen; Tab goes to Cancel, then Connect.
click_at 81 55
sleep 1
xdotool key Tab Tab Return
connected() { grep -q '\[files\] sftp connection failed' "$work/app.log" && return 1; sleep 3; ! grep -q '\[files\] sftp connection failed' "$work/app.log"; }
if ! connected; then
  if grep -q 'command sftp_connect is not available yet' "$work/app.log"; then
    echo "[e2e] skipped: this build answers \"command sftp_connect is not available yet\" (the SFTP commands are not in it)"
    exit 77
  fi
  fail "the SFTP connection failed: $(grep '\[files\] sftp connection failed' "$work/app.log" | tail -n 1)"
fi

# The local home holds only the payload (row 0); it goes over by drag.
remote_sha() { [ "$(remote sha256sum -- "$payload" 2>/dev/null | cut -d' ' -f1)" = "$payload_sha" ]; }
drag 200 "$(row_y 0)" "${right_list[@]}"
wait_for 60 remote_sha || fail "the dragged file did not reach the server intact"
sleep 1.5
import -window root "$shots/sftp-files-e2e-queue.png" || fail "could not take the screenshot"

click_at "${right_list[@]}"
xdotool type --delay 40 "$tag-n"
xdotool key Return
sleep 2
xdotool type --delay 30 'EDITED '
xdotool key --clearmodifiers ctrl+s
remote_edited() { [ "$(remote cat -- "$note" 2>/dev/null)" = "EDITED remote note" ]; }
wait_for 15 remote_edited || fail "the remote file was not saved with the edit (now: $(remote cat -- "$note" 2>/dev/null))"
import -window root "$shots/sftp-files-e2e-editor.png" || fail "could not take the screenshot"

# The same server as "localhost" has no trusted key yet, and the RSA key has a passphrase: the
# dialog (its list of saved connections opened with a click, the second one chosen; Tab goes to
# Cancel, then Connect) shows the terminal's host-key dialog (Tab goes to "Refuse", then "Trust
# and connect"), stores the key, and asks for the passphrase.
click_at 1570 52
sleep 1
click_at 81 55
sleep 1
click_at 800 541
sleep 0.7
click_at 800 619
sleep 0.5
xdotool key Tab Tab Return
sleep 3
import -window root "$shots/sftp-files-e2e-trust.png" || true
xdotool key Tab Tab Return
trusted() { grep -q '^- host: localhost$' "$XDG_CONFIG_HOME/vashel/config.yaml" || grep -q 'host: localhost' <(sed -n '/^knownHosts:/,$p' "$XDG_CONFIG_HOME/vashel/config.yaml"); }
wait_for 10 trusted || fail "the host key of localhost was not stored after the trust dialog ($(grep 'files\] sftp' "$work/app.log" | tail -n 1))"
sleep 2
import -window root "$shots/sftp-files-e2e-passphrase.png" || true
type_line "$VASHEL_SSHD_KEY_RSA_PASSPHRASE"
in_pane() { grep -q "\[files\] right pane: $VASHEL_SSHD_USER@localhost" "$work/app.log"; }
wait_for 20 in_pane || fail "the passphrase-protected key did not connect the pane ($(grep 'files\] sftp' "$work/app.log" | tail -n 1))"
if grep -qF "$VASHEL_SSHD_KEY_RSA_PASSPHRASE" "$XDG_CONFIG_HOME/vashel/config.yaml"; then fail "the passphrase was stored"; fi
echo "[e2e] ok: SFTP upload by drag through the queue, remote edit saved, host key trusted and passphrase asked in the files page"
