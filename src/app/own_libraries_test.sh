#!/usr/bin/env bash
# The programs and the libraries of their own that they load (src/core/own_library.h):
#   - no copy relocation in a program: the window part, whose own libraries are searched first,
#     would otherwise read the runtimes' own `__libc_single_threaded` and `environ` while the
#     program's copies change;
#   - every symbol of ours that a library needs is exported by every program.
#   own_libraries_test.sh PROGRAM... -- LIBRARY...
set -euo pipefail
programs=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do programs+=("$1"); shift; done
shift
status=0
for program in "${programs[@]}"; do
  if readelf -rW "$program" | grep _COPY; then
    echo "FAIL: $program has copy relocations"
    status=1
  fi
  exported="$(nm -D --defined-only "$program" | awk '{print $3}' | sort -u)"
  for library in "$@"; do
    missing="$(nm -D --undefined-only "$library" | awk '{print $2}' | grep 6vashel | sort -u |
      comm -23 - <(printf '%s\n' "$exported") || true)"
    if [ -n "$missing" ]; then
      echo "FAIL: $(basename "$library") needs what $(basename "$program") does not export:"
      echo "$missing" | c++filt
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "ok: ${#programs[@]} programs, $# libraries"
exit "$status"
