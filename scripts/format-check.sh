#!/usr/bin/env bash
# Fails when a C++ source that git tracks under src/ or bench/ differs from what clang-format
# makes of it with the repository's .clang-format; prints the differences. Outside a git
# checkout there is nothing to compare with and it passes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "[format] not a git checkout: format check skipped"
  exit 0
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'bench/*.h')
if ((${#files[@]} == 0)); then exit 0; fi
if ! clang-format --dry-run -Werror --style=file "${files[@]}"; then
  echo "[format] run: clang-format -i on the files above" >&2
  exit 1
fi
