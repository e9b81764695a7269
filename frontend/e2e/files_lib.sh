# Steps of the files-page tests; source after lib.sh. Positions are window pixels of the
# 1600x1000 session (the page at zoom 1).

# The title bar's page buttons stand left of the tabs; a click on each in turn until the
# window says it shows the files page.
open_files_page() {
  local x
  for x in $(seq 30 25 700); do
    xdotool mousemove --window "$win" "$x" 17 click 1
    sleep 0.4
    if title_is "Files - Vashel"; then
      sleep 1
      return 0
    fi
  done
  fail "found no Files button in the title bar"
}

# Rows of a pane's list: the first at y=181, one every 26 pixels.
row_y() { echo $((181 + 26 * $1)); }
left_list=(345 691)
right_list=(1152 691)

# Drags from one point to another with the left button held, in steps as a hand would.
drag() {
  xdotool mousemove --window "$win" "$1" "$2" mousedown 1
  sleep 0.2
  xdotool mousemove --window "$win" $(($1 + 40)) $(($2 + 20))
  sleep 0.2
  xdotool mousemove --window "$win" $((($1 + $3) / 2)) $((($2 + $4) / 2))
  sleep 0.2
  xdotool mousemove --window "$win" "$3" "$4"
  sleep 0.2
  xdotool mouseup 1
}

click_at() { xdotool mousemove --window "$win" "$1" "$2" click 1; }

# Opens the folder in a pane's row with a double click.
open_row() {
  xdotool mousemove --window "$win" "$1" "$(row_y "$2")" click --repeat 2 --delay 80 1
  sleep 1
}

same_sha() { [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "$2" ]; }

# The editor's Close button, at the right end of its head.
close_editor() {
  click_at 1570 52
  sleep 1
}
