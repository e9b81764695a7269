#!/usr/bin/env python3
"""A TCP relay for tests: 127.0.0.1:LISTEN -> 127.0.0.1:TARGET, steered through a control port.

Usage: tcp-relay.py LISTEN_PORT TARGET_PORT CONTROL_PORT

A client of 127.0.0.1:CONTROL_PORT sends one line with a mode and reads "ok":
  pass       forward both ways
  reset      reset (RST) every open relayed connection, then pass
  halfclose  shut down the direction towards every client, then pass
  blackhole  keep every connection open but drop all bytes in both directions
Started and stopped by scripts/sshd-test.sh; loopback only.
"""
import selectors
import socket
import struct
import sys


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    s.setblocking(False)
    return s


def main():
    listen_port, target_port, control_port = (int(a) for a in sys.argv[1:4])
    sel = selectors.DefaultSelector()
    front = listener(listen_port)
    control = listener(control_port)
    sel.register(front, selectors.EVENT_READ, ("accept", None))
    sel.register(control, selectors.EVENT_READ, ("control", None))
    pairs = {}  # socket -> peer socket
    client_side = set()
    mode = "pass"

    def drop(sock):
        peer = pairs.pop(sock, None)
        for s in (sock, peer):
            if s is None:
                continue
            pairs.pop(s, None)
            client_side.discard(s)
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    while True:
        for key, _ in sel.select(timeout=1.0):
            kind, _ = key.data
            sock = key.fileobj
            if kind == "accept":
                client, _ = front.accept()
                try:
                    server = socket.create_connection(("127.0.0.1", target_port), timeout=5)
                except OSError:
                    client.close()
                    continue
                for s in (client, server):
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ, ("data", None))
                pairs[client] = server
                pairs[server] = client
                client_side.add(client)
            elif kind == "control":
                conn, _ = control.accept()
                conn.settimeout(5)
                line = conn.makefile().readline().strip()
                if line == "reset":
                    for s in list(client_side):
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        drop(s)
                    mode = "pass"
                elif line == "halfclose":
                    for s in list(client_side):
                        try:
                            s.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                    mode = "pass"
                elif line in ("pass", "blackhole"):
                    mode = line
                conn.sendall(b"ok\n")
                conn.close()
            else:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    drop(sock)
                    continue
                if mode == "blackhole":
                    continue
                peer = pairs.get(sock)
                if peer is None:
                    continue
                try:
                    peer.setblocking(True)
                    peer.sendall(data)
                    peer.setblocking(False)
                except OSError:
                    drop(sock)


if __name__ == "__main__":
    main()
