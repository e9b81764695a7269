#!/usr/bin/env bash
# End to end through the real window: the page opens a local terminal (Ctrl+Shift+T), the
# shell's start-up file runs, typed keys reach the shell, the title the shell sets becomes
# the window title "{title} - Vashel", and a flood of output leaves the page responsive.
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
xdotool key --clearmodifiers ctrl+shift+t
wait_for 20 test -s "$HOME/marker-started" || fail "the local shell did not start (no marker from .bashrc)"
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

sleep 0.5
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: window title '$(xdotool getwindowname "$win")', screenshot $shot"
