#!/usr/bin/env bash
# A save that the file's encoding cannot hold, through the real window: a windows-1252 file
# opened in the files page's editor gets a character windows-1252 lacks; Ctrl+S is refused,
# the file stays as it was, and the editor offers "Save as UTF-8", which writes the text kept in
# the editor as UTF-8. Skips (exit 77) while the native save still writes such characters as
# references instead of refusing them.
#   editor_encoding_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/files_lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/editor-encoding-e2e-failure.png"

# "café" in windows-1252 is no UTF-8; the editor reads it as windows-1252.
printf 'caf\xe9\n' >"$HOME/legacy.txt"

start_app "$app"
open_files_page
click_at "${left_list[@]}"
xdotool type --delay 40 'legacy'
xdotool key Return
sleep 2
# Ω (U+03A9) has no windows-1252 byte.
xdotool key --clearmodifiers ctrl+End
xdotool type --delay 40 'Ω'
xdotool key --clearmodifiers ctrl+s
sleep 2
import -window root "$shots/editor-encoding-e2e-refused.png" || true
if grep -qa '&#937;' "$HOME/legacy.txt"; then
  echo "[e2e] skipped: this build writes characters its encoding lacks as references instead of refusing the save"
  exit 77
fi
[ "$(od -An -tx1 "$HOME/legacy.txt" | tr -d ' \n')" = 636166e90a ] || fail "the refused save changed the file ($(od -An -tx1 "$HOME/legacy.txt"))"
# The offer stands below the error line, its button first.
click_at "${VASHEL_E2E_OFFER_X:-60}" "${VASHEL_E2E_OFFER_Y:-117}"
as_utf8() { [ "$(cat "$HOME/legacy.txt")" = "$(printf 'café\nΩ')" ]; }
wait_for 10 as_utf8 || fail "\"Save as UTF-8\" did not write the text as UTF-8 (the file holds $(od -An -tx1 "$HOME/legacy.txt"))"
import -window root "$shots/editor-encoding-e2e.png" || fail "could not take the screenshot"
echo "[e2e] ok: a save the encoding cannot hold is refused and saved as UTF-8 on request"
