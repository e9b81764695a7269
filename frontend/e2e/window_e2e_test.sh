#!/usr/bin/env bash
# End to end through the real window: the page paints and opens a local terminal
# (Ctrl+Shift+T), the shell's start-up file runs, typed keys reach the shell, the title the
# shell sets becomes the window title "{title} - Vashel", a flood of output leaves the page
# responsive, paste and copy go through the system clipboard, the middle button pastes the
# primary selection, a tab's menu duplicates it, and keys typed after a title-bar button still
# reach the shell. On the X session's software GL the terminal draws with the DOM renderer.
#   window_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"

mkdir -p "$HOME/e2e-title"
cat >"$HOME/.bashrc" <<'RC'
PS1='e2e$ '
echo started >"$HOME/marker-started"
RC

start_app "$app"
# The page paints its home view (more than the one background colour).
painted() {
  import -window "$win" "$work/first.png" 2>/dev/null && [ "$(convert "$work/first.png" -format %k info:)" -gt 20 ]
}
wait_for 20 painted || fail "the page did not paint"
xdotool key --clearmodifiers ctrl+shift+t
wait_for 20 test -s "$HOME/marker-started" || fail "the local shell did not start (no marker from .bashrc)"
# The X session renders GL in software: the terminal uses the DOM renderer instead.
renderer_line() { grep -m1 'terminal renderer:' "$work/app.log"; }
wait_for 10 renderer_line >/dev/null || fail "the page did not say which terminal renderer it uses"
renderer_line | grep -q 'terminal renderer: DOM (software GL: ' || fail "not the DOM renderer on software GL: $(renderer_line)"
sleep 1

type_line 'cd ~/e2e-title && echo typed >~/marker-typed'
wait_for 20 test -s "$HOME/marker-typed" || fail "typed keys did not reach the shell"
wait_for 20 title_is "e2e-title - Vashel" || fail "the window title did not follow the shell's title"

# A flood of output must not freeze the page: keys typed after it still arrive.
type_line 'timeout 3 yes flood; echo after >~/marker-flood'
wait_for 40 test -s "$HOME/marker-flood" || fail "the shell did not finish the output flood"
type_line 'clear; echo responsive >~/marker-after'
wait_for 20 test -s "$HOME/marker-after" || fail "keys typed after an output flood did not reach the shell"
wait_for 20 title_is "e2e-title - Vashel" || fail "the window title did not return to the shell's title"

# Paste (Ctrl+Shift+V) from the system clipboard, copy (Ctrl+Shift+C) into it.
printf 'echo pasted >~/marker-paste' | xclip -selection clipboard
xdotool key --clearmodifiers ctrl+shift+v
sleep 0.5
xdotool key Return
wait_for 20 test -s "$HOME/marker-paste" || fail "a paste did not reach the shell"
# Shift+Insert, which the page names when its own paste is refused, pastes the clipboard too.
printf 'echo shift-insert >~/marker-shift-insert' | xclip -selection clipboard
xdotool key --clearmodifiers shift+Insert
sleep 0.5
xdotool key Return
wait_for 20 test -s "$HOME/marker-shift-insert" || fail "Shift+Insert did not paste into the shell"
# The middle button pastes the primary selection, not the clipboard, as on X11 elsewhere.
printf 'echo middle >~/marker-middle' | xclip -selection primary
printf 'echo wrong >~/marker-wrong' | xclip -selection clipboard
xdotool mousemove --window "$win" 300 300 click 2
sleep 0.5
xdotool key Return
wait_for 20 test -s "$HOME/marker-middle" || fail "the middle button did not paste the primary selection"
[ ! -e "$HOME/marker-wrong" ] || fail "the middle button pasted the clipboard"
type_line 'clear; echo vashelcopyword'
sleep 1
# After the clear the word is on the first line of the terminal, below the title bar.
xdotool mousemove --window "$win" 40 47 click --repeat 2 1
xdotool key --clearmodifiers ctrl+shift+c
copied() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = vashelcopyword ]; }
wait_for 10 copied || fail "the selection was not copied to the clipboard (got '$(xclip -o -selection clipboard 2>/dev/null)')"

# A tab's own menu (right click on the tab): Duplicate starts a second shell.
shells() { pgrep -c -P "$app_pid" -x bash || true; }
[ "$(shells)" = 1 ] || fail "expected one shell before the duplicate, found $(shells)"
xdotool mousemove --window "$win" 430 15 click 3
sleep 0.5
xdotool mousemove --window "$win" 470 77 click 1
two_shells() { [ "$(shells)" = 2 ]; }
wait_for 20 two_shells || fail "the tab menu's Duplicate did not start a second shell ($(shells))"
sleep 1

# The keyboard stays with the terminal after a title-bar button (Restore, right of the bar).
xdotool mousemove 1534 15 click 1
sleep 1
type_line 'echo focus >~/marker-focus'
wait_for 20 test -s "$HOME/marker-focus" || fail "keys typed after the Restore button did not reach the shell"

sleep 0.5
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: window title '$(xdotool getwindowname "$win")', screenshot $shot"
