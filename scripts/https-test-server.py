#!/usr/bin/env python3
"""Serves a directory over HTTPS on 127.0.0.1 for tests.

    https-test-server.py DIR CERT KEY PORT_FILE

Binds an ephemeral port, writes it to PORT_FILE once listening and serves until killed.
"""
import functools
import http.server
import os
import ssl
import sys


def main():
    directory, cert, key, port_file = sys.argv[1:5]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
