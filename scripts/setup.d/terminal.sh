#!/usr/bin/env bash
# Generates the en_US.UTF-8 locale that local shells get by default. Idempotent.
set -euo pipefail
if locale -a 2>/dev/null | grep -qix 'en_US.utf8'; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if ! grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
  echo 'en_US.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
fi
"${sudo_cmd[@]}" locale-gen >/dev/null
