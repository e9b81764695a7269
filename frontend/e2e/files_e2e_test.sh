#!/usr/bin/env bash
# The files page through the real window: a local pane refreshes itself when its folder
# changes on disk and renames by keyboard (type-ahead, F2); an FTP pane opens from a saved
# connection, takes a file dragged from the local pane (shown in the transfer queue), asks
# before it overwrites and keeps both when told to, and edits a remote text file; a text search in a fixture folder finds the file and line, and the hit
# opens the editor there, which saves with Ctrl+S; the FTP connection's card connects in the
# files page's right pane.
#   files_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/files_lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/files-e2e-failure.png"

mkdir -p "$HOME/fixture/src/deep" "$HOME/fixture/node_modules"
printf 'first\nsecond\nalpha needle beta\n' >"$HOME/fixture/src/deep/found.txt"
printf 'needle in a dependency\n' >"$HOME/fixture/node_modules/skipped.txt"
printf 'nothing here\n' >"$HOME/fixture/other.txt"
ftpd_dir="$work/ftpd"
e2e_cleanup_hooks+=("bash '$e2e_here/../../scripts/ftpd-test.sh' stop '$ftpd_dir' >/dev/null 2>&1")
# Each line split at its first "=" only: values may end in "=" (base64 padding).
while IFS= read -r line; do
  [ -n "$line" ] && export "${line%%=*}=${line#*=}"
done < <(bash "$e2e_here/../../scripts/ftpd-test.sh" start "$ftpd_dir")
printf 'remote note' >"$VASHEL_FTPD_ROOT/note.txt"
e2e_config <<YAML
version: 2
groups: []
connections:
- id: e2e-ftp
  name: e2e-ftp
  host: $VASHEL_FTPD_HOST
  port: $VASHEL_FTPD_PORT
  user: $VASHEL_FTPD_USER
  securityType: password
  connectionType: ftp
  ftpHost: $VASHEL_FTPD_HOST
  ftpPort: $VASHEL_FTPD_PORT
  ftpUser: $VASHEL_FTPD_USER
YAML
head -c 3000000 /dev/urandom >"$HOME/payload.bin"
payload_sha="$(sha256sum <"$HOME/payload.bin" | cut -d' ' -f1)"

start_app "$app"
open_files_page

# The left pane shows the home folder: fixture, payload.bin. A file made on disk appears
# without a refresh; type-ahead finds it and F2 renames it.
touch "$HOME/zz-watched"
sleep 1.5
click_at "${left_list[@]}"
xdotool type --delay 40 'zz-w'
xdotool key F2
sleep 0.7
type_line 'zz-renamed'
wait_for 10 test -e "$HOME/zz-renamed" || fail "the new file did not appear in the pane, or F2 did not rename it"
[ ! -e "$HOME/zz-watched" ] || fail "the old name is still there"

# An FTP pane on the right from its saved connection (the password typed, none is saved):
# Shift+Tab twice goes from the chosen connection to the FTP switch; then Tab thrice to the
# password. payload.bin (the second row on the left) dragged over is uploaded; note.txt opens
# in the editor with Enter after type-ahead and saves back with Ctrl+S.
click_at 81 55
sleep 1
xdotool key shift+Tab shift+Tab Return
sleep 0.5
xdotool key Tab Tab Tab
type_line "$VASHEL_FTPD_PASSWORD"
sleep 2
grep -q '\[files\] ftp connection failed' "$work/app.log" && fail "the FTP connection failed"
drag 200 "$(row_y 1)" "${right_list[@]}"
wait_for 30 same_sha "$VASHEL_FTPD_ROOT/payload.bin" "$payload_sha" || fail "the dragged file did not reach the FTP server intact"
# Dragged again, the file exists on the server: the dialog asks (with both sizes and times),
# and "Keep both" uploads it under a new name.
sleep 1.5
drag 200 "$(row_y 1)" "${right_list[@]}"
sleep 1
import -window root "$shots/files-e2e-conflict.png" || true
click_at 742 539
wait_for 30 same_sha "$VASHEL_FTPD_ROOT/payload (1).bin" "$payload_sha" || fail "\"Keep both\" did not upload the file under a new name"
sleep 1.5
import -window root "$shots/files-e2e-panes.png" || fail "could not take the screenshot"
click_at "${right_list[@]}"
xdotool type --delay 40 'note'
xdotool key Return
sleep 2
xdotool type --delay 30 'EDITED '
xdotool key --clearmodifiers ctrl+s
ftp_edited() { [ "$(cat "$VASHEL_FTPD_ROOT/note.txt")" = "EDITED remote note" ]; }
wait_for 10 ftp_edited || fail "the remote file was not saved with the edit (now: $(cat "$VASHEL_FTPD_ROOT/note.txt"))"
sleep 0.5
import -window root "$shots/files-e2e-editor.png" || fail "could not take the screenshot"
close_editor

# Search for the text; Tab goes from the text over the switches and the Search button to the
# first hit, which opens the editor on its line.
click_at 198 55
sleep 1
type_line 'needle'
sleep 2
import -window root "$shots/files-e2e-search.png" || true
xdotool key Tab Tab Tab Tab Tab Return
sleep 2
xdotool type --delay 30 'EDITED '
xdotool key --clearmodifiers ctrl+s
edited() { [ "$(sed -n 3p "$HOME/fixture/src/deep/found.txt")" = "EDITED alpha needle beta" ]; }
wait_for 10 edited || fail "the search hit did not open the file at its line, or Ctrl+S did not save (line 3: $(sed -n 3p "$HOME/fixture/src/deep/found.txt"))"
[ "$(sed -n 1p "$HOME/fixture/src/deep/found.txt")" = first ] || fail "the save changed other lines"
sleep 0.5
import -window root "$shots/files-e2e-search-editor.png" || fail "could not take the screenshot"

# Connecting the FTP card from the connections page (Enter in its search connects the first
# match, as the card's Connect does) opens the files page with the dialog on that connection:
# the keyboard is on the chosen connection, Tab goes to the password; the pane then shows it.
close_editor
open_page Vashel
type_line 'e2e-ftp'
wait_for 10 title_is "Files - Vashel" || fail "the FTP card's connect did not open the files page (the window shows '$(xdotool getwindowname "$win")')"
sleep 1
xdotool key Tab
type_line "$VASHEL_FTPD_PASSWORD"
in_pane() { grep -q "\[files\] right pane: ftp://$VASHEL_FTPD_USER@" "$work/app.log"; }
wait_for 10 in_pane || fail "the FTP card's connection did not open in the right pane"
[ "$(grep -c '\[files\] right pane: ftp://' "$work/app.log")" = 2 ] || fail "expected the second FTP pane of the run"
import -window root "$shots/files-e2e-card.png" || true
echo "[e2e] ok: watch refresh and rename, FTP upload by drag and remote edit, search hit opened and saved, FTP card connected in the files page"
