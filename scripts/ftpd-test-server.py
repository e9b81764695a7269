#!/usr/bin/python3
# A throw-away FTP server for the tests (Debian's python3-pyftpdlib), started by
# scripts/ftpd-test.sh. It binds a free port on the given address, writes that port to
# --port-file once it listens, and serves until it is ended.
#
# Test switches:
#   --no-size             the server does not know SIZE (answers 500)
#   --pasv-address ADDR   the PASV reply names ADDR instead of the listening address
#   --throttle BYTES      every data connection moves at most BYTES per second
# Files whose name starts with "undeletable" are refused by DELE (550), so tests can see a
# failed delete inside a tree.
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--passive-ports", default="")
    parser.add_argument("--no-size", action="store_true")
    parser.add_argument("--pasv-address", default="")
    parser.add_argument("--throttle", type=int, default=0)
    args = parser.parse_args()

    with open(args.password_file, encoding="utf-8") as f:
        password = f.read().strip()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")

    class Handler(FTPHandler):
        def ftp_DELE(self, path):
            if os.path.basename(path).startswith("undeletable"):
                self.respond("550 Deleting this file is not allowed.")
                return
            return super().ftp_DELE(path)

    Handler.authorizer = authorizer
    Handler.banner = "vashel test FTP server ready."
    if args.passive_ports:
        low, high = (int(p) for p in args.passive_ports.split("-"))
        Handler.passive_ports = range(low, high + 1)
    if args.pasv_address:
        Handler.masquerade_address = args.pasv_address
    if args.throttle > 0:

        class Throttled(ThrottledDTPHandler):
            read_limit = args.throttle
            write_limit = args.throttle

        Handler.dtp_handler = Throttled
    if args.no_size:
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "SIZE"}

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)
    server = FTPServer((args.host, 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.rename(tmp, args.port_file)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
