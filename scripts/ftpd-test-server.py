#!/usr/bin/python3
# A throw-away FTP server for the tests (Debian's python3-pyftpdlib), started by
# scripts/ftpd-test.sh. It binds a free port on the given address, writes that port to
# --port-file once it listens, and serves until it is ended.
#
# Test switches:
#   --no-size             the server does not know SIZE (answers 500)
#   --pasv-address ADDR   the PASV reply names ADDR instead of the listening address
#   --no-mlsd             the server knows neither MLSD nor MLST (FEAT does not offer them)
#   --mlsd-follows-links  MLSD describes what a symbolic link points to, as pyftpdlib itself
#                         does (by default a link is "type=OS.unix=slink:TARGET")
#   --unix-mode-fact      MLSD sends the UNIX.mode fact without being asked for it (OPTS MLST)
#   --hide-dot-files      LIST without an option leaves out names that start with "."; "LIST -a"
#                         shows them
#   --literal-list        LIST takes its argument as a path even when it looks like an option,
#                         so "LIST -a" lists a file named "-a" or fails
#   --trickle BYTES       data connections move at most BYTES bytes a second in either direction
#   --endless NAME        the directory NAME under the root holds a directory "d", which holds one
#                         again, without end (only CWD, CDUP, PWD, LIST and MLSD know it; the
#                         short name keeps deep paths below pyftpdlib's 2,048-byte command limit)
#   --long-greeting BYTES        the greeting holds one line of BYTES bytes
#   --long-greeting-lines BYTES  the greeting holds BYTES bytes in lines of 1,000
# Files whose name starts with "undeletable" are refused by DELE (550), so tests can see a
# failed delete inside a tree.
import argparse
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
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
    parser.add_argument("--no-mlsd", action="store_true")
    parser.add_argument("--mlsd-follows-links", action="store_true")
    parser.add_argument("--unix-mode-fact", action="store_true")
    parser.add_argument("--hide-dot-files", action="store_true")
    parser.add_argument("--literal-list", action="store_true")
    parser.add_argument("--trickle", type=int, default=0)
    parser.add_argument("--endless", default="")
    parser.add_argument("--long-greeting", type=int, default=0)
    parser.add_argument("--long-greeting-lines", type=int, default=0)
    args = parser.parse_args()

    with open(args.password_file, encoding="utf-8") as f:
        password = f.read().strip()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")

    endless_root = os.path.join(os.path.realpath(args.root), args.endless) if args.endless else ""

    def in_endless(path):
        path = os.path.realpath(path)
        return bool(endless_root) and (path == endless_root
                                       or path.startswith(endless_root + os.sep))

    class Filesystem(AbstractedFS):
        def listdir(self, path):
            names = super().listdir(path)
            if getattr(self.cmd_channel, "hiding_dot_files", False):
                names = [n for n in names if not n.startswith(".")]
            return names

        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            for name in listing:
                path = os.path.join(basedir, name)
                if args.mlsd_follows_links or not os.path.islink(path):
                    yield from super().format_mlsx(basedir, [name], perms, facts, ignore_err)
                    continue
                st = os.lstat(path)
                modify = time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime))
                line = "type=OS.unix=slink:%s;size=%d;modify=%s; %s\r\n" % (
                    os.readlink(path), st.st_size, modify, name)
                yield line.encode("utf8", self.cmd_channel.unicode_errors)

    class Handler(FTPHandler):
        hiding_dot_files = False

        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            if args.unix_mode_fact and "unix.mode" in self._available_facts:
                self._current_facts.append("unix.mode")

        def pre_process_command(self, line, cmd, arg):
            listing_all = arg.lower() in ("-a", "-al", "-la")
            if cmd == "LIST" and args.literal_list and arg.startswith("-"):
                arg = "./" + arg
            self.listing_all = listing_all
            return super().pre_process_command(line, cmd, arg)

        def ftp_DELE(self, path):
            if os.path.basename(path).startswith("undeletable"):
                self.respond("550 Deleting this file is not allowed.")
                return
            return super().ftp_DELE(path)

        def ftp_CWD(self, path):
            if in_endless(path) and os.path.realpath(path) != endless_root:
                self.fs.cwd = self.fs.fs2ftp(path)
                self.respond('250 "%s" is the current directory.' % self.fs.cwd)
                return path
            return super().ftp_CWD(path)

        def ftp_LIST(self, path):
            if in_endless(path):
                self.push_dtp_data(b"drwxr-xr-x   2 owner group 0 Jan 01  2024 d\r\n",
                                   cmd="LIST")
                return path
            self.hiding_dot_files = args.hide_dot_files and not self.listing_all
            try:
                return super().ftp_LIST(path)
            finally:
                self.hiding_dot_files = False

        def ftp_MLSD(self, path):
            if in_endless(path):
                self.push_dtp_data(b"type=dir;size=0;modify=20240101000000; d\r\n",
                                   cmd="MLSD")
                return path
            return super().ftp_MLSD(path)

    if args.endless:
        os.makedirs(endless_root, exist_ok=True)
    Handler.abstracted_fs = Filesystem
    if args.trickle:
        class Trickle(ThrottledDTPHandler):
            read_limit = args.trickle
            write_limit = args.trickle
        Handler.dtp_handler = Trickle

    Handler.authorizer = authorizer
    Handler.banner = "vashel test FTP server ready."
    if args.long_greeting:
        Handler.banner = "x" * args.long_greeting
    if args.long_greeting_lines:
        line = "y" * 998
        Handler.banner = "\r\n".join([line] * (args.long_greeting_lines // 1000))
    if args.passive_ports:
        low, high = (int(p) for p in args.passive_ports.split("-"))
        Handler.passive_ports = range(low, high + 1)
    if args.pasv_address:
        Handler.masquerade_address = args.pasv_address
    dropped = set()
    if args.no_size:
        dropped.add("SIZE")
    if args.no_mlsd:
        dropped.update(("MLSD", "MLST"))
    if dropped:
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in dropped}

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
