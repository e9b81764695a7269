#!/usr/bin/env bash
# What the user sees (see bench/window_terminal.cpp): the real window, gnome-terminal and a
# bare WebKitGTK window in one private X session (scripts/xvfb-session.sh: Xvfb, software GL),
# with a private HOME, configuration and temporary directory that are removed afterwards.
#   bench/window_terminal.sh BUILD_DIR [--mib N] [--rounds N]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: window_terminal.sh BUILD_DIR [--mib N] [--rounds N]}" && pwd)"
shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/vashel-window-bench.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/tmp" "$dir/runtime"
chmod 700 "$dir/runtime"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache" \
  XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/runtime" TMPDIR="$dir/tmp" \
  SHELL=/bin/bash LANG=C.UTF-8 \
  bash "$here/../scripts/xvfb-session.sh" "$build/bench/vashel_bench_window_terminal" \
  --vashel "$build/src/app/vashel" --bare "$build/bench/vashel_bench_bare_webview" "$@"
