#!/usr/bin/env bash
# End to end through the real window: the title bar's menu button pops up a native menu. Its
# New Tab opens a local terminal, a page item opens that page, and Quit asks first while a
# session runs, in a dialog that takes the keyboard: Escape dismisses it and gives the keyboard
# back to the terminal; confirmed, it closes the window and the process ends with status 0.
#   menu_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"

cat >"$HOME/.bashrc" <<'RC'
PS1='e2e$ '
echo started >>"$HOME/marker-started"
RC

# Visible popup menus of the program.
menus_shown() {
  local id count=0
  for id in $(xdotool search --onlyvisible --class Vashel 2>/dev/null); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU; then
      count=$((count + 1))
    fi
  done
  echo "$count"
}
menu_open() { [ "$(menus_shown)" = 1 ]; }
menu_closed() { [ "$(menus_shown)" = 0 ]; }

# Opens the menu with the button at the left of the title bar, then picks an item by keys.
pick() {
  xdotool mousemove --window "$win" 20 18 click 1
  wait_for 10 menu_open || fail "the menu button opened no native menu"
  xdotool key "$@" Return
  wait_for 5 menu_closed || fail "the native menu stayed open"
}

start_app "$app"
wait_for 20 title_is "Vashel" || fail "the window is not titled Vashel"
sleep 2

pick Down
wait_for 20 test -s "$HOME/marker-started" || fail "New Tab opened no local terminal"
grep -q '\[vashel\] New Tab clicked via menu — forwarding to frontend' "$work/app.log" ||
  fail "New Tab did not reach the menu listener"
sleep 1

# Quit asks in a dialog that has the keyboard: Escape dismisses it, and what is typed next goes
# to the terminal again.
pick Up
sleep 1
xdotool key Escape
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "Quit did not ask while a session was running"
type_line "echo back >\"\$HOME/marker-back\""
wait_for 10 test -s "$HOME/marker-back" || fail "after Escape the keyboard did not go back to the terminal"

# The pages are items of the menu: the fifth item is Files.
pick Down Down Down Down Down
wait_for 20 title_is "Files - Vashel" || fail "the Files item did not open the files page"

# Quit with a running session asks first.
pick Up
sleep 3
kill -0 "$app_pid" 2>/dev/null || fail "Quit did not ask while a session was running"
grep -q '\[vashel\] Cmd+Q intercepted via custom menu — forwarding to frontend' "$work/app.log" ||
  fail "Quit did not reach the menu listener"
import -window root "$shot" 2>/dev/null || true

# The keyboard starts on the dialog's Cancel; Tab moves it to Quit, which closes the window,
# and the process ends with it.
xdotool key Tab Return
status=0
for _ in $(seq 1 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$app_pid" 2>/dev/null; then fail "confirming Quit did not close the window"; fi
wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || fail "the process ended with status $status after Quit"
if grep -q 'plugin:process|exit\|Not allowed' "$work/app.log"; then
  fail "the quit path called a refused command"
fi
echo "[e2e] ok: the native menu opened a terminal and a page, and quit"
