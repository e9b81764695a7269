#!/usr/bin/env bash
# The MCP page through the real window: Start runs the socket server, which then listens on
# the abstract name vashel_mcp and is reported running by mcp_server_status (Refresh), and the
# Claude button writes the "vashel" entry of ~/.claude.json with this program and --mcp.
# While the native MCP commands are not built yet the test says so and skips (status 77).
#   mcp_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"

start_app "$app"
painted() {
  import -window "$win" "$work/first.png" 2>/dev/null && [ "$(convert "$work/first.png" -format %k info:)" -gt 20 ]
}
wait_for 20 painted || fail "the page did not paint"

# Title-bar button "MCP" (among the page buttons at the right): the page asks for the server's
# status at once.
open_page "MCP server - Vashel" 1440 900 -12
status_lines() { grep 'CONSOLE INFO mcp server: ' "$work/app.log" || true; }
status_count() { status_lines | wc -l; }
has_status() { [ "$(status_count)" -gt 0 ]; }
wait_for 20 has_status || fail "the MCP page did not report the server status"
sleep 1
import -window root "$shot" || fail "could not take the screenshot"
if status_lines | grep -q 'command mcp_server_status is not available yet'; then
  echo "[e2e] skipped: mcp_server_status answers \"command mcp_server_status is not available yet\" (the native MCP commands are not built in)"
  exit 77
fi
status_lines | tail -n 1 | grep -q 'mcp server: stopped$' || fail "the server is not reported stopped at start: $(status_lines | tail -n 1)"

# Start, then Refresh (mcp_server_status) reports it running; the name is bound.
before="$(status_count)"
xdotool mousemove --window "$win" 46 450 click 1
newer() { [ "$(status_count)" -gt "$before" ]; }
wait_for 20 newer || fail "Start did not answer"
status_lines | tail -n 1 | grep -q 'mcp server: running$' || fail "Start did not run the server: $(status_lines | tail -n 1)"
listening() { grep -q '@vashel_mcp$' /proc/net/unix; }
wait_for 10 listening || fail "nothing listens on the abstract name vashel_mcp"
before="$(status_count)"
xdotool mousemove --window "$win" 175 450 click 1
wait_for 20 newer || fail "Refresh did not answer"
status_lines | tail -n 1 | grep -q 'mcp server: running$' || fail "mcp_server_status does not report the server running: $(status_lines | tail -n 1)"
# "Register with Claude Code" writes ~/.claude.json.
exe="$(readlink -f "$app")"
xdotool mousemove --window "$win" 124 213 click 1
written() { [ -s "$HOME/.claude.json" ]; }
wait_for 20 written || fail "the Claude button did not write ~/.claude.json"
jq -e --arg exe "$exe" '.mcpServers.vashel == {"args": ["--mcp"], "command": $exe}' "$HOME/.claude.json" >/dev/null ||
  fail "unexpected ~/.claude.json: $(cat "$HOME/.claude.json")"

sleep 0.5
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: ~/.claude.json entry written, MCP server running; screenshot $shot"
