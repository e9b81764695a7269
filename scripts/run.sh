#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it (arguments are passed on).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
VASHEL_BUILD_DIR="${VASHEL_BUILD_DIR:-$root/build}" bash "$root/scripts/build.sh"
exec "${VASHEL_BUILD_DIR:-$root/build}/src/app/vashel" "$@"
