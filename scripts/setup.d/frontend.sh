#!/usr/bin/env bash
# Installs the front end's npm dependencies from the committed package-lock.json.
# Quick when node_modules was installed from the same lock file.
set -euo pipefail
if ! command -v npm >/dev/null 2>&1; then
  echo "[setup] installing nodejs npm"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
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
