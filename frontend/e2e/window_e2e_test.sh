#!/usr/bin/env bash
# End to end through the real window: the page opens a local terminal (Ctrl+Shift+T), the
# shell's start-up file runs, typed keys reach the shell, the title the shell sets becomes
# the window title "{title} - Vashel", and a flood of output leaves the page responsive.
#   window_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
# The private HOME, configuration and temporary directories are set up first, then the test
# re-runs itself inside scripts/xvfb-session.sh, so the X server, the window manager, the
# session bus and everything it starts see only them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$1"
shot="$2"

if [ -z "${VASHEL_E2E_WORK:-}" ]; then
  work="$(mktemp -d "${TMPDIR:-/tmp}/vashel-e2e.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home/e2e-title" "$work/tmp"
  export VASHEL_E2E_WORK="$work"
  export HOME="$work/home"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export TMPDIR="$work/tmp"
  export SHELL=/bin/bash
  status=0
  bash "$here/../../scripts/xvfb-session.sh" bash "${BASH_SOURCE[0]}" "$app" "$shot" || status=$?
  exit "$status"
fi

work="$VASHEL_E2E_WORK"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

cat >"$HOME/.bashrc" <<'RC'
PS1='e2e$ '
echo started >"$HOME/marker-started"
RC

fail() {
  echo "[e2e] $*" >&2
  [ -n "$win" ] && echo "[e2e] window title: $(xdotool getwindowname "$win" 2>/dev/null)" >&2
  import -window root "$shot" 2>/dev/null || true
  echo "[e2e] application log:" >&2
  tail -n 40 "$work/app.log" >&2 || true
  exit 1
}

# Polls a condition every 0.2 s, at most the given number of seconds.
wait_for() {
  local seconds="$1"
  shift
  local rounds=$((seconds * 5))
  for ((i = 0; i < rounds; i++)); do
    if "$@"; then return 0; fi
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

win=""
find_window() {
  win="$(xdotool search --onlyvisible --name '^Vashel$' 2>/dev/null | head -n 1)"
  [ -n "$win" ]
}
title_is() { [ "$(xdotool getwindowname "$win" 2>/dev/null)" = "$1" ]; }

"$app" >"$work/app.log" 2>&1 &
app_pid=$!

wait_for 30 find_window || fail "the window did not open"
# The page is ready once the splash is gone; give the first paint a moment.
sleep 2
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"

xdotool key --clearmodifiers ctrl+shift+t
wait_for 20 test -s "$HOME/marker-started" || fail "the local shell did not start (no marker from .bashrc)"
sleep 1

xdotool type --delay 15 'cd ~/e2e-title && echo typed >~/marker-typed'
xdotool key Return
wait_for 20 test -s "$HOME/marker-typed" || fail "typed keys did not reach the shell"

wait_for 20 title_is "e2e-title - Vashel" || fail "the window title did not follow the shell's title"

# A flood of output must not freeze the page: keys typed after it still arrive.
xdotool type --delay 15 'timeout 3 yes flood; echo after >~/marker-flood'
xdotool key Return
wait_for 40 test -s "$HOME/marker-flood" || fail "the shell did not finish the output flood"
xdotool type --delay 15 'clear; echo responsive >~/marker-after'
xdotool key Return
wait_for 20 test -s "$HOME/marker-after" || fail "keys typed after an output flood did not reach the shell"
wait_for 20 title_is "e2e-title - Vashel" || fail "the window title did not return to the shell's title"
sleep 0.5
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: window title '$(xdotool getwindowname "$win")', screenshot $shot"
