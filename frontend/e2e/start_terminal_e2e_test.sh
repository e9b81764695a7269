#!/usr/bin/env bash
# A window that starts in a terminal (start-up view "terminal"): the page shows the first shell
# before the rest of it has loaded, and the terminal tab then takes that shell and its view over:
# one shell runs, the title its first prompt set becomes the window title, typed keys reach it,
# and output written after the take-over still arrives.
#   start_terminal_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"

cat >"$HOME/.bashrc" <<'RC'
echo started >>"$HOME/shells-started"
PS1='\[\e]0;first-shell\a\]e2e$ '
RC
e2e_config <<'YAML'
version: 2
groups: []
connections: []
generalSettings:
  startupView: terminal
YAML

# The shell may name the window before it is found.
find_window() {
  win="$(xdotool search --onlyvisible --name 'Vashel$' 2>/dev/null | head -n 1)"
  [ -n "$win" ]
}

start_app "$app"
wait_for 20 title_is "first-shell - Vashel" || fail "the title of the first prompt did not become the window title"
shells() { pgrep -c -P "$app_pid" -x bash || true; }
[ "$(shells)" = 1 ] || fail "expected the one first shell, found $(shells)"
[ "$(wc -l <"$HOME/shells-started")" = 1 ] || fail "more than one shell started"

type_line 'echo typed >~/marker-typed'
wait_for 20 test -s "$HOME/marker-typed" || fail "typed keys did not reach the first shell"
type_line 'seq 1 20000 >~/seq.txt; seq 1 20000; echo done >~/marker-output'
wait_for 20 test -s "$HOME/marker-output" || fail "the shell did not finish its output"
type_line 'echo after >~/marker-after'
wait_for 20 test -s "$HOME/marker-after" || fail "keys typed after the output did not reach the shell"
[ "$(shells)" = 1 ] || fail "expected still one shell, found $(shells)"

import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: window title '$(xdotool getwindowname "$win")', screenshot $shot"
