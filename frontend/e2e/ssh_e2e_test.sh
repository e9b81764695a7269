#!/usr/bin/env bash
# An SSH tab through the real window against a private sshd on 127.0.0.1: the saved
# connection opens from the home view, the page asks for the password (none is saved), the
# unknown host key is shown and trusted, the session runs typed commands on the server, and
# the trusted key is saved with the server's fingerprint. A saved key with a passphrase asks for
# it when its login fails for want of it, and logs in with it.
#   ssh_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# SSH sessions keep the key of the active-sessions file in the Secret Service.
e2e_keyring=1
e2e_enter "$@"
app="$1"
shot="$2"
repo="$(cd "$e2e_here/../.." && pwd)"

sshd_dir="$work/sshd"
e2e_cleanup_hooks+=("bash '$repo/scripts/sshd-test.sh' stop '$sshd_dir' >/dev/null 2>&1")
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done < <(bash "$repo/scripts/sshd-test.sh" start "$sshd_dir")
[ -n "${VASHEL_SSHD_PASSWORD:-}" ] || {
  echo "[e2e] skipped: the sshd harness has no password user (needs root)"
  exit 0
}

remote_home="$(getent passwd "$VASHEL_SSHD_USER" | cut -d: -f6)"
marker="vashel-e2e-$$-$RANDOM"
e2e_cleanup_hooks+=("rm -f '$remote_home/$marker'")

e2e_config <<YAML
version: 2
groups: []
connections:
- id: e2e-ssh
  name: e2e-ssh
  host: $VASHEL_SSHD_HOST
  port: $VASHEL_SSHD_PORT
  user: $VASHEL_SSHD_USER
  securityType: password
- id: e2e-key
  name: e2e-key
  host: $VASHEL_SSHD_HOST
  port: $VASHEL_SSHD_PORT
  user: $VASHEL_SSHD_USER
  securityType: key
  keyPath: $VASHEL_SSHD_KEY_RSA
YAML

start_app "$app"
# The search field has the keyboard; Enter connects to the first match.
type_line 'e2e-ssh'
sleep 1
type_line "$VASHEL_SSHD_PASSWORD"
# The host-key dialog opens with the keyboard on its text; Tab goes to "Refuse", then to
# "Trust and connect".
sleep 2
xdotool key Tab Tab Return
known_host_saved() { grep -q "fingerprint: $VASHEL_SSHD_HOST_FINGERPRINT" "$XDG_CONFIG_HOME/vashel/config.yaml"; }
wait_for 30 known_host_saved || fail "the trusted host key was not saved"
sleep 2
type_line "echo ssh-ok >~/$marker"
wait_for 20 test -s "$remote_home/$marker" || fail "typed keys did not reach the remote shell"

# A key with a passphrase: the failed login asks for it and connects with it. Ctrl+Tab goes
# round to the home view, whose search field takes the keyboard again.
e2e_cleanup_hooks+=("rm -f '$remote_home/$marker-key'")
xdotool key --clearmodifiers ctrl+Tab
sleep 1
type_line 'e2e-key'
sleep 3
type_line "$VASHEL_SSHD_KEY_RSA_PASSPHRASE"
sleep 3
type_line "echo key-ok >~/$marker-key"
wait_for 20 test -s "$remote_home/$marker-key" || fail "the passphrase-protected key did not log in"
sleep 0.5
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: ssh session ran a command, host key saved"
