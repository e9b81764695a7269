#!/usr/bin/env bash
# History graph benchmark: the page's lane layout and page joining (frontend/src/git/graph.ts
# and history.ts) over a generated 100,000-commit history with 48 merged branches (up to nine
# lanes side by side), fed in pages of 200 as the history view receives them, against git
# drawing its own graph of the same history (git log --graph) in the same run. Median of the runs; the worst single page shows
# what one scroll step can cost.
#   bash bench/git_graph/git_graph_layout.sh [runs=5]
set -euo pipefail
runs="${1:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
frontend="$here/../../frontend"
work="$(mktemp -d "${TMPDIR:-/tmp}/vashel-graph-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git config --global user.name bench
git config --global user.email bench@vashel.invalid

repo="$work/repo"
git init -q "$repo"
python3 "$here/history_stream.py" 100000 48 | git -C "$repo" fast-import --quiet
git -C "$repo" log --all --date-order --format='%H %P' >"$work/log.txt"
echo "[bench] $(wc -l <"$work/log.txt") commits"

"$frontend/node_modules/.bin/esbuild" "$frontend/src/git/history.ts" --bundle --format=esm --platform=node \
  --outfile="$work/history.mjs" --log-level=warning
node "$here/layout_run.mjs" "$work/history.mjs" "$work/log.txt" "$runs"

peer=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  git -C "$repo" log --all --date-order --graph --format=%H >/dev/null
  peer+=($(((($(date +%s%N) - start)) / 1000000)))
done
median=$(printf '%s\n' "${peer[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "[bench] git log --graph of the same history: median ${median} ms"
