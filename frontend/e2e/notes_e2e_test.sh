#!/usr/bin/env bash
# The notes workspace and the audit log through the real window: two notes are made from the
# page, a [[link]] typed into the first is completed from the second's name, the files on disk
# hold the typed text and the second note's backlinks panel lists the first; the audit log view
# shows the events of the log and its clear action, after asking, empties the file.
#   notes_e2e_test.sh VASHEL_BINARY SCREENSHOT_PATH
# Besides SCREENSHOT_PATH (the notes page) it leaves SCREENSHOT_PATH with -audit before .png.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shot="$2"
audit_shot="${shot%.png}-audit.png"

conf="$XDG_CONFIG_HOME/vashel"
notes="$conf/notes"
mkdir -p "$conf"
now="$(($(date +%s) * 1000))"
for i in 1 2 3; do
  printf '{"ts":%s,"event":"connect","user":"alice","host":"db%s.example.test","detail":"Session opened","sessionId":"s%s"}\n' \
    "$((now + i * 60000))" "$i" "$i" >>"$conf/audit.log.jsonl"
done

# The notes page is the start-up view, so no title-bar position is needed to reach it.
e2e_config <<YAML
version: 2
groups: []
connections: []
generalSettings:
  startupView: notes
YAML

start_app "$app"
painted() {
  import -window "$win" "$work/first.png" 2>/dev/null && [ "$(convert "$work/first.png" -format %k info:)" -gt 20 ]
}
wait_for 20 painted || fail "the page did not paint"

# The notes page opens first; "New note" sits at the top of its side panel.
wait_for 20 test -d "$notes" || fail "opening the notes page did not prepare the notes folder"
new_note() {
  xdotool mousemove --window "$win" 52 58 click 1
  sleep 1
  type_line "$1"
  wait_for 20 test -s "$notes/$1.md" || fail "the note $1 was not created"
  sleep 1
}
new_note Second
xdotool type --delay 15 'Second body'
has_text() { grep -qF -- "$2" "$notes/$1"; }
wait_for 20 has_text Second.md 'Second body' || fail "the typed text did not reach Second.md: $(cat "$notes/Second.md")"

new_note First
# The link is completed from the note names: Enter takes the offered note.
xdotool type --delay 40 'See [[Sec'
sleep 1.5
xdotool key Return
wait_for 20 has_text First.md 'See [[Second]]' || fail "the completed link did not reach First.md: $(cat "$notes/First.md")"
grep -q '^title: "First"$' "$notes/First.md" || fail "the new note lost its front matter: $(cat "$notes/First.md")"

# The tree lists First, then Second; opening Second shows First among its backlinks.
backlinks_seen() { grep -c 'notes: backlinks of Second.md:' "$work/app.log" || true; }
before="$(backlinks_seen)"
xdotool mousemove --window "$win" 60 198 click 1
reopened() { [ "$(backlinks_seen)" -gt "$before" ]; }
wait_for 20 reopened || fail "the second note did not open"
sleep 1
last="$(grep 'notes: backlinks of Second.md:' "$work/app.log" | tail -n 1)"
[[ "$last" == *'notes: backlinks of Second.md: First.md' ]] || fail "the backlinks panel does not list First.md: $last"
import -window root "$shot" || fail "could not take the screenshot"

# The audit log: newest first, then cleared after the confirmation.
xdotool mousemove --window "$win" 1353 17 click 1
sleep 2
import -window root "$audit_shot" || fail "could not take the audit log screenshot"
# "Clear log", then "Clear" in the dialog that asks first.
xdotool mousemove --window "$win" 466 86 click 1
sleep 1
[ -s "$conf/audit.log.jsonl" ] || fail "the audit log was cleared before the confirmation"
xdotool mousemove --window "$win" 962 537 click 1
emptied() { [ -f "$conf/audit.log.jsonl" ] && [ ! -s "$conf/audit.log.jsonl" ]; }
wait_for 20 emptied || fail "the audit log was not cleared"
echo "[e2e] ok: notes linked and saved, backlinks listed, audit log cleared; screenshots $shot $audit_shot"
