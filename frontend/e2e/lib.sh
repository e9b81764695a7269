# Shared steps of the window tests. Source it, then call e2e_enter "$@" first.
#
# e2e_enter: the first run makes a private HOME, configuration, cache, runtime and temporary
# directory and runs the test again inside scripts/xvfb-session.sh, so the X server, the window
# manager, the session bus and everything started from them see only those; the directory is
# removed afterwards, whatever the outcome. With e2e_keyring=1 the session bus also gets an
# unlocked Secret Service (scripts/secret-service.sh), as a desktop session has.

e2e_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

e2e_enter() {
  if [ -n "${VASHEL_E2E_WORK:-}" ]; then
    work="$VASHEL_E2E_WORK"
    return 0
  fi
  local dir
  dir="$(mktemp -d "${TMPDIR:-/tmp}/vashel-e2e.XXXXXX")"
  mkdir -p "$dir/home" "$dir/tmp" "$dir/runtime"
  chmod 700 "$dir/runtime"
  local status=0 inner=(bash "$0" "$@")
  if [ "${e2e_keyring:-0}" = 1 ]; then inner=(bash "$e2e_here/../../scripts/secret-service.sh" "${inner[@]}"); fi
  VASHEL_E2E_WORK="$dir" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_CACHE_HOME="$dir/home/.cache" XDG_DATA_HOME="$dir/home/.local/share" \
    XDG_RUNTIME_DIR="$dir/runtime" TMPDIR="$dir/tmp" SHELL=/bin/bash \
    bash "$e2e_here/../../scripts/xvfb-session.sh" "${inner[@]}" || status=$?
  rm -rf "$dir"
  exit "$status"
}

# The program's configuration file, written from standard input.
e2e_config() {
  mkdir -p "$XDG_CONFIG_HOME/vashel"
  cat >"$XDG_CONFIG_HOME/vashel/config.yaml"
}

app_pid=""
win=""
shot=""
e2e_cleanup_hooks=()

e2e_cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  local hook
  for hook in "${e2e_cleanup_hooks[@]}"; do eval "$hook" || true; done
}
trap e2e_cleanup EXIT

fail() {
  echo "[e2e] $*" >&2
  if [ -n "$win" ]; then echo "[e2e] window title: $(xdotool getwindowname "$win" 2>/dev/null)" >&2; fi
  if [ -n "$shot" ]; then import -window root "$shot" 2>/dev/null || true; fi
  echo "[e2e] application log:" >&2
  tail -n 40 "$work/app.log" >&2 || true
  exit 1
}

# Polls a condition every 0.2 s for at most the given number of seconds; gives up early when
# the application has ended.
wait_for() {
  local seconds="$1"
  shift
  local rounds=$((seconds * 5)) i
  for ((i = 0; i < rounds; i++)); do
    if "$@"; then return 0; fi
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

find_window() {
  win="$(xdotool search --onlyvisible --name '^Vashel$' 2>/dev/null | head -n 1)"
  [ -n "$win" ]
}

title_is() { [ "$(xdotool getwindowname "$win" 2>/dev/null)" = "$1" ]; }

# Starts the program and waits until its window shows the page and has the keyboard.
start_app() {
  # Page console lines go to the log as well.
  VASHEL_WEBVIEW_CONSOLE=1 "$1" >"$work/app.log" 2>&1 &
  app_pid=$!
  wait_for 30 find_window || fail "the window did not open"
  sleep 2
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
}

type_line() {
  xdotool type --delay 15 "$1"
  xdotool key Return
}

# Clicks along the title bar (window x from FROM to TO in steps of STEP, at the bar's middle)
# until the window's title is TITLE; fails when no place gives it.
#   open_page TITLE [FROM [TO [STEP]]]
open_page() {
  local x
  for x in $(seq "${2:-20}" "${4:-12}" "${3:-560}"); do
    xdotool mousemove --window "$win" "$x" 17 click 1
    sleep 0.3
    if title_is "$1"; then
      sleep 0.5
      return 0
    fi
  done
  fail "no place in the title bar shows '$1'"
}
