#!/usr/bin/env bash
# The git page through the real window, on repositories the test makes under a private HOME
# with its own git configuration: the working copy opens from the path field, the first changed
# file is staged with Space in the changes list, a message typed into the commit box is
# committed with Ctrl+Enter, and the commit holds exactly that file; the branch is then
# published to a bare repository on disk. Screenshots of the diff, the changes and the history
# (with the newest commit's files) are kept in the given directory.
#   git_e2e_test.sh VASHEL_BINARY SCREENSHOT_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_enter "$@"
app="$1"
shots="$2"
mkdir -p "$shots"
shot="$shots/git-e2e-failure.png"
# Places in the window: the page's buttons have fixed widths, the header's sit at its right end.
publish_x=1328
head_y=65
history_x=205
views_y=97
first_commit_y=198

# Only the private HOME's configuration counts, for the test's git and the program's alike.
export GIT_CONFIG_NOSYSTEM=1
git config --global user.name "Vashel E2E"
git config --global user.email "e2e@vashel.invalid"
git config --global init.defaultBranch main

repo="$HOME/work/project"
bare="$HOME/remote.git"
mkdir -p "$repo"
git -C "$repo" init -q
printf 'one\ntwo\nthree\n' >"$repo/alpha.txt"
printf 'to be deleted\n' >"$repo/beta.txt"
git -C "$repo" add -A
git -C "$repo" commit -qm "First commit"
# A side branch merged back, so the history has two lanes.
git -C "$repo" switch -qc side
printf 'side\n' >"$repo/side.txt"
git -C "$repo" add side.txt
git -C "$repo" commit -qm "Side work"
git -C "$repo" switch -q main
printf 'one\ntwo\nthree\nfour\n' >"$repo/alpha.txt"
git -C "$repo" commit -qam "Main work"
git -C "$repo" merge -q --no-ff side -m "Merge side"
git -C "$repo" tag v1
git init -q --bare "$bare"
git -C "$repo" remote add origin "$bare"
# The fixture: one modified, one deleted and one untracked file.
printf 'one\n2\nthree\nfour\nfive\n' >"$repo/alpha.txt"
rm "$repo/beta.txt"
printf 'new\n' >"$repo/gamma.txt"

e2e_config <<YAML
version: 2
groups: []
connections: []
generalSettings:
  startupView: git
  confirmBeforeDisconnect: true
  rememberVault: false
YAML

start_app "$app"
painted() {
  import -window "$win" "$work/first.png" 2>/dev/null && [ "$(convert "$work/first.png" -format %k info:)" -gt 20 ]
}
wait_for 20 painted || fail "the page did not paint"
# The git page opens first, with the keyboard in its path field.
type_line "$repo"
sleep 4
import -window root "$shots/git-diff.png" || fail "could not take the diff screenshot"

# The list has the keyboard and its first row (alpha.txt) selected: Space stages it.
xdotool key space
staged() { [ "$(git -C "$repo" diff --cached --name-only)" = alpha.txt ]; }
wait_for 20 staged || fail "Space did not stage alpha.txt (staged: $(git -C "$repo" diff --cached --name-only | tr '\n' ' '))"
sleep 2
import -window root "$shots/git-changes.png" || fail "could not take the changes screenshot"

message="Count alpha to five"
xdotool key Tab
sleep 0.3
xdotool type --delay 20 "$message"
xdotool key ctrl+Return
committed() { [ "$(git -C "$repo" log -1 --format=%s)" = "$message" ]; }
wait_for 20 committed || fail "the commit was not made (last subject: $(git -C "$repo" log -1 --format=%s))"
[ "$(git -C "$repo" show --name-only --format= HEAD)" = alpha.txt ] ||
  fail "the commit holds $(git -C "$repo" show --name-only --format= HEAD | tr '\n' ' ') instead of alpha.txt"
[ "$(git -C "$repo" status --porcelain)" = "$(printf ' D beta.txt\n?? gamma.txt')" ] ||
  fail "unexpected status after the commit: $(git -C "$repo" status --porcelain | tr '\n' '|')"

# Publish: the branch has no upstream, so Push asks for the remote and branch (Enter confirms).
sleep 1
xdotool mousemove --window "$win" "$publish_x" "$head_y" click 1
sleep 1
xdotool key Return
pushed() { [ "$(git --git-dir="$bare" log -1 --format=%s main 2>/dev/null)" = "$message" ]; }
wait_for 60 pushed || fail "the branch did not reach the bare repository"
upstream_set() { [ "$(git -C "$repo" rev-parse --abbrev-ref '@{u}' 2>/dev/null)" = origin/main ]; }
wait_for 10 upstream_set || fail "the pushed branch has no upstream"

xdotool mousemove --window "$win" "$history_x" "$views_y" click 1
sleep 3
# The newest commit's changed files with their line counts open beside the list.
xdotool mousemove --window "$win" 500 "$first_commit_y" click 1
sleep 2
import -window root "$shots/git-history.png" || fail "could not take the history screenshot"
echo "[e2e] ok: committed and pushed '$message'; screenshots in $shots"
