#!/usr/bin/env bash
# The database page through the real window against a private PostgreSQL on 127.0.0.1: a
# connection is created in the window (its password goes to the vault, not the file), a table
# opens from the tree, one cell is changed by typing and saved as a batch, a SELECT in the
# console shows its rows, still there after a visit to another page, and a DROP TABLE asks
# first: refused, the table stays; confirmed, it goes. Every change is checked with psql.
# Screenshots of the tree, the grid with the edit pending and the console are kept beside the
# given path.
#   db_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"
shots="${shot%.png}"
repo="$(cd "$e2e_here/../.." && pwd)"

# The page opens on the database view, whose window title is "Databases - Vashel".
find_window() {
  win="$(xdotool search --onlyvisible --name 'Vashel$' 2>/dev/null | head -n 1)"
  [ -n "$win" ]
}

# As root the server runs as the postgres user, which cannot enter the test's private
# directory: its cluster goes under a directory of its own that the user may pass through.
pg_dir="$work/pg"
pg_tmp="$(mktemp -d "/tmp/vashel-e2e-pg.XXXXXX")"
chmod 0711 "$pg_tmp"
e2e_cleanup_hooks+=("TMPDIR='$pg_tmp' bash '$repo/scripts/postgres-test.sh' stop '$pg_dir' >/dev/null 2>&1; rm -rf '$pg_tmp'")
TMPDIR="$pg_tmp" bash "$repo/scripts/postgres-test.sh" start "$pg_dir" >/dev/null || fail "PostgreSQL did not start"
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done <"$pg_dir/env"

q() {
  PGPASSWORD="$VASHEL_PG_PASSWORD" PGCONNECT_TIMEOUT=5 "$VASHEL_PG_BIN/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "$VASHEL_PG_HOST" -p "$VASHEL_PG_PORT" -U "$VASHEL_PG_USER" -d "$VASHEL_PG_DATABASE" -c "$1"
}
q "CREATE TABLE items (id int PRIMARY KEY, name text, note text);
   INSERT INTO items VALUES (1, 'first', NULL), (2, 'second', ''), (3, 'third', 'x');
   CREATE TABLE victim (id int PRIMARY KEY);"

config="$XDG_CONFIG_HOME/vashel/config.yaml"
e2e_config <<YAML
version: 2
groups: []
connections: []
generalSettings:
  startupView: database
  confirmBeforeDisconnect: true
  rememberVault: false
YAML

start_app "$app"
sleep 1
# "New connection" has the keyboard; the dialog starts on the name. The host is prefilled
# with 127.0.0.1; Enter in the password field saves, and a new connection connects at once.
xdotool key Return
sleep 1
xdotool type --delay 15 'e2e-pg'
xdotool key Tab Tab Tab ctrl+a
xdotool type --delay 15 "$VASHEL_PG_PORT"
xdotool key Tab
xdotool type --delay 15 "$VASHEL_PG_DATABASE"
xdotool key Tab
xdotool type --delay 15 "$VASHEL_PG_USER"
xdotool key Tab
type_line "$VASHEL_PG_PASSWORD"

saved() { grep -q 'name: e2e-pg' "$config"; }
wait_for 20 saved || fail "the connection was not saved"
if grep -qF "$VASHEL_PG_PASSWORD" "$config"; then fail "the password was written into the configuration in the clear"; fi
grep -q 'vaultId:' "$config" || fail "the saved connection names no vault entry"
connected() {
  [ "$(q "SELECT count(*) FROM pg_stat_activity WHERE datname = '$VASHEL_PG_DATABASE' AND pid <> pg_backend_pid() AND backend_type = 'client backend'")" -gt 0 ]
}
wait_for 30 connected || fail "the page did not connect to the server"
sleep 2

# The tree's filter has the keyboard once the tree is loaded; Enter opens the first match.
xdotool type --delay 15 'items'
sleep 1
import -window root "$shots-tree.png" || fail "could not take the tree screenshot"
xdotool key Return
sleep 3

# The grid has the keyboard on the first cell (the key column); the next one is name.
xdotool key Right Return ctrl+a
xdotool type --delay 15 'changed-by-e2e'
xdotool key Return
sleep 1
import -window root "$shots-grid-pending.png" || fail "could not take the grid screenshot"
[ "$(q "SELECT name FROM items WHERE id = 1")" = first ] || fail "the edit reached the server before the save"
# Ctrl+S shows the preview with Save focused.
xdotool key ctrl+s
sleep 1
xdotool key Return
edited() { [ "$(q "SELECT name FROM items WHERE id = 1")" = changed-by-e2e ]; }
wait_for 20 edited || fail "the edited cell was not saved (name is '$(q "SELECT name FROM items WHERE id = 1")')"
[ "$(q "SELECT coalesce(note, '<null>') FROM items ORDER BY id" | tr '\n' ,)" = "<null>,,x," ] ||
  fail "the save changed other cells"

# The console (Ctrl+Shift+L from the table) has the keyboard; Ctrl+Enter runs.
sleep 1
xdotool key ctrl+shift+l
sleep 2
xdotool type --delay 15 'SELECT name FROM items ORDER BY id DESC'
xdotool key ctrl+Return
sleep 2
import -window root "$shots-console.png" || fail "could not take the console screenshot"
# From the editor, Tab goes past the result tab and its close button to the grid; Ctrl+C
# copies its first cell.
printf 'nothing' | xclip -selection clipboard
xdotool key Tab Tab Tab ctrl+c
copied() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = third ]; }
wait_for 10 copied || fail "the console's result does not show the rows (clipboard: '$(xclip -o -selection clipboard 2>/dev/null)')"

# The result outlives a visit to the connections page: back on the databases page (its button
# is at the right of the bar) the keyboard is on the grid again and Ctrl+C copies the same cell.
printf 'nothing' | xclip -selection clipboard
open_page Vashel
open_page "Databases - Vashel" 1440 900 -12
xdotool key ctrl+c
wait_for 10 copied || fail "the console's result did not outlive a visit to another page (clipboard: '$(xclip -o -selection clipboard 2>/dev/null)')"

# A DROP TABLE asks first; Enter keeps the default, Cancel.
xdotool key shift+Tab shift+Tab shift+Tab ctrl+a
xdotool type --delay 15 'DROP TABLE victim'
xdotool key ctrl+Return
sleep 2
xdotool key Return
sleep 2
[ "$(q "SELECT to_regclass('public.victim') IS NOT NULL")" = t ] || fail "a refused DROP TABLE ran"
# Confirmed ("Run it" is after Cancel) it runs.
xdotool key ctrl+Return
sleep 2
xdotool key Tab Return
dropped() { [ "$(q "SELECT to_regclass('public.victim') IS NULL")" = t ]; }
wait_for 20 dropped || fail "a confirmed DROP TABLE did not run"
import -window root "$shot" || fail "could not take the screenshot"
echo "[e2e] ok: connection created, cell saved, console rows shown, DROP TABLE confirmed only when asked"
