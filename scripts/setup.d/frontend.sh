#!/usr/bin/env bash
# Installs the front end's npm dependencies from the committed package-lock.json.
# Quick when node_modules was installed from the same lock file.
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../frontend" && pwd)"
stamp="$dir/node_modules/.vashel-lock.sha256"
want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "[setup] npm ci in frontend/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
