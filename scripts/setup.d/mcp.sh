#!/usr/bin/env bash
# Installs the MCP server's protocol test client (src/mcp/tests/client/) from its committed
# package-lock.json. Quick when node_modules was installed from the same lock file.
set -euo pipefail
command -v npm >/dev/null 2>&1 || exit 0 # frontend.sh installs npm first
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../src/mcp/tests/client" && pwd)"
stamp="$dir/node_modules/.vashel-lock.sha256"
want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "[setup] npm ci in src/mcp/tests/client/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
