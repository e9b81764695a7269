#!/usr/bin/env bash
# Pages keep their work while another page is shown, through the real window: a text file
# opened in the files page's editor and changed without saving is still open with the change
# after a visit to the connections page (Ctrl+S then saves it), and the left pane still shows
# the folder it was in; closing the window with unsaved text in the editor asks first.
#   pages_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/files_lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/pages-e2e-failure.png"

mkdir -p "$HOME/inner"
printf 'kept text\n' >"$HOME/inner/kept.txt"
printf 'only inside\n' >"$HOME/inner/only-here.txt"

start_app "$app"
open_files_page
# The left pane lists the home folder (inner is its only entry): into it, then kept.txt opens in
# the editor by type-ahead and Enter, and is changed without a save.
click_at "${left_list[@]}"
xdotool type --delay 40 'inner'
xdotool key Return
sleep 1
xdotool type --delay 40 'kept'
xdotool key Return
sleep 2
xdotool type --delay 30 'UNSAVED '
sleep 0.5
[ "$(cat "$HOME/inner/kept.txt")" = "kept text" ] || fail "the file was saved before Ctrl+S"
import -window root "$shots/pages-e2e-before.png" || true

open_page Vashel
open_files_page
import -window root "$shots/pages-e2e-after.png" || true
xdotool key --clearmodifiers ctrl+s
saved() { [ "$(cat "$HOME/inner/kept.txt")" = "UNSAVED kept text" ]; }
wait_for 10 saved || fail "the editor and its unsaved change did not outlive the visit to another page (the file holds '$(cat "$HOME/inner/kept.txt")')"

# The pane is still in inner: a name only there opens by type-ahead.
close_editor
click_at "${left_list[@]}"
xdotool type --delay 40 'only'
xdotool key Return
sleep 2
xdotool type --delay 30 'STILL '
xdotool key --clearmodifiers ctrl+s
in_inner() { [ "$(cat "$HOME/inner/only-here.txt")" = "STILL only inside" ]; }
wait_for 10 in_inner || fail "the left pane did not keep its folder over the visit to another page"
import -window root "$shots/pages-e2e.png" || fail "could not take the screenshot"

# Only leaving the window could lose the editor's work now: with a change unsaved, the window's
# Close button (right end of the title bar) asks first and the program keeps running.
xdotool type --delay 30 'LATER '
sleep 0.5
xdotool mousemove --window "$win" 1580 17 click 1
sleep 2
kill -0 "$app_pid" 2>/dev/null || fail "closing the window with an unsaved editor did not ask first"
import -window root "$shots/pages-e2e-quit.png" || true
[ "$(cat "$HOME/inner/only-here.txt")" = "STILL only inside" ] || fail "the question saved the file"
echo "[e2e] ok: the files page kept its editor with the unsaved change and its pane's folder; closing the window with unsaved text asks first"
