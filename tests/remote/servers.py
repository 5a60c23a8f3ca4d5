#!/usr/bin/python3
"""Loopback servers for the remote-source tests, all in one process.

  http  a static server with byte ranges (a seek into a remote file is a ranged request)
  ftp   an anonymous read-only FTP server
  cut   an HTTP server that answers with the full Content-Length of a file but closes the
        connection in the middle of the body

A name cut-N-NAME stands for the file NAME cut after its first N bytes: the cut server sends
those and hangs up, the FTP server sends those and aborts the transfer (426). Both announce the
size of the whole NAME. (The cut goes into the name, not a folder, so that FTP clients that
change into each folder of a path find nothing missing.)

Every server binds 127.0.0.1 on a port that the system picks. Once all of them listen, the
chosen ports go to STATE/ports ("name port" lines, written whole by a rename) and the process id
to STATE/pid. The process ends on SIGTERM, SIGINT or SIGHUP, and by itself after --lifetime seconds, so
that nothing outlives a test run whose cleanup never came; on its way out it removes both files.
"""
import argparse
import errno
import http.server
import logging
import os
import re
import signal
import sys
import threading
import urllib.parse

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HOST = "127.0.0.1"
CUT_NAME = re.compile(r"cut-(\d+)-(.+)")


def resolve(root, url_path):
    """The regular file under root that url_path names, or None."""
    rel = urllib.parse.unquote(urllib.parse.urlsplit(url_path).path).lstrip("/")
    real = os.path.realpath(os.path.join(root, rel))
    if os.path.commonpath([root, real]) != root or not os.path.isfile(real):
        return None
    return real


class Handler(http.server.BaseHTTPRequestHandler):
    root = None  # set on the subclasses made in main()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.name, fmt % args))

    def send_plain(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def not_found(self):
        self.send_error(404, "File not found")


class StaticHandler(Handler):
    """GET and HEAD of whole files or of one byte range ("bytes=A-" or "bytes=A-B")."""

    def do_HEAD(self):
        self.serve(False)

    def do_GET(self):
        self.serve(True)

    def serve(self, with_body):
        path = resolve(self.root, self.path)
        if path is None:
            return self.not_found()
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        first, last = 0, size - 1
        ranged = self.headers.get("Range")
        if ranged:
            m = re.fullmatch(r"\s*bytes=(\d+)-(\d*)\s*", ranged)
            if m is None or int(m.group(1)) >= size:
                self.send_plain(416, 0, [("Content-Range", "bytes */%d" % size)])
                return
            first = int(m.group(1))
            if m.group(2):
                last = min(int(m.group(2)), size - 1)
            self.send_plain(206, last - first + 1,
                            [("Content-Range", "bytes %d-%d/%d" % (first, last, size)),
                             ("Accept-Ranges", "bytes")])
        else:
            self.send_plain(200, size, [("Accept-Ranges", "bytes")])
        if with_body:
            self.wfile.write(data[first:last + 1])


class CuttingHandler(Handler):
    """GET /cut-N-NAME: promises all of NAME, sends its first N bytes, then hangs up."""

    def do_GET(self):
        m = CUT_NAME.fullmatch(urllib.parse.urlsplit(self.path).path.lstrip("/"))
        path = resolve(self.root, m.group(2)) if m else None
        if path is None:
            return self.not_found()
        with open(path, "rb") as f:
            data = f.read()
        self.send_plain(200, len(data))
        self.wfile.write(data[:int(m.group(1))])
        self.wfile.flush()
        self.close_connection = True


class CutFile:
    """Reads like the wrapped file for N bytes, then fails as a broken connection would."""

    def __init__(self, f, limit):
        self.f = f
        self.left = limit
        self.name = f.name

    @property
    def closed(self):
        return self.f.closed

    def read(self, size=-1):
        if self.left <= 0:
            raise OSError(errno.ECONNRESET, "transfer cut on purpose")
        data = self.f.read(self.left if size < 0 else min(size, self.left))
        self.left -= len(data)
        return data

    def seek(self, pos, whence=0):
        before = self.f.tell()
        after = self.f.seek(pos, whence)
        self.left -= after - before
        return after

    def tell(self):
        return self.f.tell()

    def close(self):
        self.f.close()


class CuttingFS(AbstractedFS):
    """The plain read-only view, except that cut-N-NAME is NAME cut after N bytes."""

    def __init__(self, root, cmd_channel):
        super().__init__(root, cmd_channel)
        self.cuts = {}  # real path -> bytes to send; one FS per connection

    def ftp2fs(self, ftppath):
        folder, name = os.path.split(self.ftpnorm(ftppath))
        m = CUT_NAME.fullmatch(name)
        if m is None:
            real = super().ftp2fs(ftppath)
            self.cuts.pop(real, None)
            return real
        real = super().ftp2fs(os.path.join(folder, m.group(2)))
        self.cuts[real] = int(m.group(1))
        return real

    def open(self, filename, mode):
        f = super().open(filename, mode)
        limit = self.cuts.get(filename)
        return f if limit is None else CutFile(f, limit)


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("state", help="folder for the ports and pid files")
    parser.add_argument("root", help="folder of the files to serve")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds before exiting")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="ftp %(levelname)s %(message)s")

    servers = {}
    for name, base in (("http", StaticHandler), ("cut", CuttingHandler)):
        handler = type(base.__name__, (base,), {"root": root})
        server = http.server.ThreadingHTTPServer((HOST, 0), handler)
        server.daemon_threads = True
        server.name = name
        servers[name] = server

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elr")  # list and read only
    ftp_handler = type("Handler", (FTPHandler,), {
        "authorizer": authorizer,
        "abstracted_fs": CuttingFS,
        "use_sendfile": False,  # reads must pass through CuttingFS
        "passive_ports": None,  # the system picks them, on the control connection's address
        "banner": "test server",
    })
    ftp = FTPServer((HOST, 0), ftp_handler)

    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=ftp.serve_forever, kwargs={"handle_exit": False},
                     daemon=True).start()

    ports = {name: s.server_address[1] for name, s in servers.items()}
    ports["ftp"] = ftp.address[1]
    ports_file = os.path.join(args.state, "ports")
    pid_file = os.path.join(args.state, "pid")
    write_atomically(pid_file, "%d\n" % os.getpid())
    write_atomically(ports_file, "".join("%s %d\n" % kv for kv in sorted(ports.items())))

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    if not stop.wait(args.lifetime):
        sys.stderr.write("servers: lifetime of %g s is over\n" % args.lifetime)
    for path in (ports_file, pid_file):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    # Daemon threads go down with the process; no request may keep it alive.
    os._exit(0)


if __name__ == "__main__":
    main()
