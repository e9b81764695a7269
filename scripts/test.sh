#!/usr/bin/env bash
# Installs what is needed, checks the C++ formatting, builds everything and runs every test
# (unit and integration). Integration tests start their own servers through the scripts in
# scripts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/format-check.sh"
bash "$root/scripts/build.sh"
build="${VASHEL_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
if [ "$jobs" -gt 8 ]; then jobs=8; fi
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs"
