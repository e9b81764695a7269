#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $VASHEL_BUILD_DIR). The front end's npm
# dependencies come from the set-up; they are installed first when missing or stale (a fresh
# clone), which is quick when they are current.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VASHEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.d/frontend.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${VASHEL_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build" -j "$(nproc)"
