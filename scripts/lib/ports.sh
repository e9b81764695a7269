# Sourced by the test-server scripts.
# free_port: prints a TCP port of 127.0.0.1 that nothing listens on now.
# wait_for_port PORT SECONDS [HOST]: waits until something answers on HOST:PORT (127.0.0.1 by
# default); fails after SECONDS.
free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

wait_for_port() {
  local port="$1" tries=$(($2 * 10)) host="${3:-127.0.0.1}"
  while ((tries-- > 0)); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
