#!/usr/bin/python3
"""Loopback servers for the remote-source tests, started and stopped as one process.

  http   lighttpd, static files with byte ranges (a seek into a remote file is a ranged request)
  https  the same lighttpd on a second socket, with TLS and the certificate of STATE/tls
  s3     s3rver (an S3 server from npm), path-style addressing, holding the served files in the
         bucket BUCKET; credentials S3RVER / S3RVER
  s3s    a second s3rver on the same data, with TLS (for s3:// and s3+https://)
  ftp    pyftpdlib, anonymous and read-only
  cut    an HTTP server that answers with the full Content-Length of a file (or of the byte
         range asked for) but closes the connection in the middle of the body: no real server
         does that on purpose
  plain  Python's own HTTP file server, which knows no byte ranges: every request gets the
         whole file, as from servers that do not support range requests

A name cut-N-NAME stands for the file NAME cut after its first N bytes: the cut server sends
those (of a byte range asked for, those that lie before byte N) and hangs up, the FTP server sends those and aborts the transfer (426). Both announce the
size of the whole NAME. (The cut goes into the name, not a folder, so that FTP clients that
change into each folder of a path find nothing missing.)

Every server listens on 127.0.0.1 on a port that the system picks: lighttpd gets its two sockets
already bound (socket activation), s3rver binds port 0 and says which port it got. Once all of
them answer, the ports go to STATE/ports ("name port" lines, written whole by a rename) and this
process's id to STATE/pid. lighttpd and s3rver run as its children, and end with it: on SIGTERM,
SIGINT or SIGHUP, by itself after --lifetime seconds (so that nothing outlives a test run whose
cleanup never came), and, through the kernel's parent-death signal, even when it is killed.
On its way out it removes both files. The logs are STATE/*.log; lighttpd's access log lists
every request (STATE/http-access.log), flushed within a second or two.
"""
import argparse
import ctypes
import errno
import functools
import http.client
import http.server
import logging
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HOST = "127.0.0.1"
BUCKET = "bgzftools-test"
CUT_NAME = re.compile(r"cut-(\d+)-(.+)")
LIGHTTPD = "/usr/sbin/lighttpd"
START_SECONDS = 30  # for each server to answer


def resolve(root, url_path):
    """The regular file under root that url_path names, or None."""
    rel = urllib.parse.unquote(urllib.parse.urlsplit(url_path).path).lstrip("/")
    real = os.path.realpath(os.path.join(root, rel))
    if os.path.commonpath([root, real]) != root or not os.path.isfile(real):
        return None
    return real


RANGE = re.compile(r"bytes=(\d+)-(\d*)")


class CuttingHandler(http.server.BaseHTTPRequestHandler):
    """GET /cut-N-NAME: promises all of NAME (or of the byte range asked for), sends what of it
    lies before byte N, then hangs up."""

    root = None  # set on the subclass made in main()

    def log_message(self, fmt, *args):
        sys.stderr.write("cut %s\n" % (fmt % args))

    def do_GET(self):
        m = CUT_NAME.fullmatch(urllib.parse.urlsplit(self.path).path.lstrip("/"))
        path = resolve(self.root, m.group(2)) if m else None
        if path is None:
            self.send_error(404, "File not found")
            return
        with open(path, "rb") as f:
            data = f.read()
        first, last = 0, len(data) - 1
        asked = RANGE.fullmatch(self.headers.get("Range", ""))
        if asked:
            first = int(asked.group(1))
            if asked.group(2):
                last = min(last, int(asked.group(2)))
            if first >= len(data) or first > last:
                self.send_error(416, "Range Not Satisfiable")
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last + 1 - first))
        self.end_headers()
        self.wfile.write(data[first:min(last + 1, int(m.group(1)))])
        self.wfile.flush()
        self.close_connection = True


class PlainHandler(http.server.SimpleHTTPRequestHandler):
    """Python's static file server as it is: a Range header is not looked at."""

    def log_message(self, fmt, *args):
        sys.stderr.write("plain %s\n" % (fmt % args))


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


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    s.listen(128)
    return s


def spawn(argv, log_path, env=None, pass_sockets=()):
    """Starts argv as a child that dies with this process; its output goes to log_path.
    pass_sockets become descriptors 3, 4, ... with LISTEN_FDS/LISTEN_PID (socket activation)."""
    parent = os.getpid()
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    pid = os.fork()
    if pid != 0:
        os.close(log)
        return pid
    try:
        # PR_SET_PDEATHSIG: SIGTERM when this process goes, however it goes.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # Python ignores it; exec would keep that
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        fds = [s.fileno() for s in pass_sockets]
        # Move them out of the way first, then into 3, 4, ...
        high = [os.dup(fd) for fd in fds]
        for i, fd in enumerate(high):
            os.dup2(fd, 3 + i)
        env = dict(os.environ if env is None else env)
        if fds:
            env["LISTEN_FDS"] = str(len(fds))
            env["LISTEN_PID"] = str(os.getpid())
        os.closerange(3 + len(fds), 1 << 16)
        os.execve(argv[0], argv, env)
    except BaseException as e:  # noqa: BLE001 - the child must never return into our code
        os.write(2, ("cannot start %s: %s\n" % (argv[0], e)).encode())
    os._exit(127)


def lighttpd_config(state, root, http_port, https_port):
    tls = os.path.join(state, "tls")
    return """# Made by tests/remote/servers.py for this run.
server.document-root = "{root}"
server.modules = ("mod_openssl", "mod_accesslog")
server.systemd-socket-activation = "enable"
server.bind = "{host}"
server.port = {http}
server.errorlog = "{state}/http-error.log"
accesslog.filename = "{state}/http-access.log"
server.max-keep-alive-idle = 30
# Tests replace served files and read them again at once: no stale sizes from a cache.
server.stat-cache-engine = "disable"
# HTTP/1.1 only, as S3 speaks it. (libcurl 7.88 loses a buffer of every HTTP/2 transfer that is
# closed before its end, as each seek does, and the sanitizer build would report it.)
server.feature-flags += ("server.h2proto" => "disable")
mimetype.assign = ("" => "application/octet-stream")
$SERVER["socket"] == "{host}:{https}" {{
  ssl.engine = "enable"
  ssl.pemfile = "{tls}/cert.pem"
  ssl.privkey = "{tls}/key.pem"
}}
""".format(root=root, host=HOST, http=http_port, https=https_port, state=state, tls=tls)


def wait_for(what, check, children):
    """Polls check() until it returns a true value; fails when a child has exited."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        for pid, name in children.items():
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                raise RuntimeError("%s exited at start (status %d)" % (name, status))
        try:
            value = check()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("%s did not answer within %d s" % (what, START_SECONDS))


def get_status(port, path, tls_context=None, method="GET", body=None):
    if tls_context is None:
        conn = http.client.HTTPConnection(HOST, port, timeout=10)
    else:
        conn = http.client.HTTPSConnection(HOST, port, timeout=10, context=tls_context)
    try:
        conn.request(method, path, body=body)
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


def s3rver_port(log_path):
    with open(log_path) as f:
        m = re.search(r"S3rver listening on [0-9.]+:(\d+)", f.read())
    return int(m.group(1)) if m else None


def fill_bucket(port, root):
    """Creates the bucket and uploads every served file through s3rver's own API (anonymous
    requests are accepted)."""
    status = get_status(port, "/" + BUCKET, method="PUT")
    if status != 200:
        raise RuntimeError("s3rver: creating the bucket gave HTTP %d" % status)
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            status = get_status(port, "/%s/%s" % (BUCKET, urllib.parse.quote(name)),
                                method="PUT", body=f.read())
        if status != 200:
            raise RuntimeError("s3rver: uploading %s gave HTTP %d" % (name, status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("state", help="folder for the ports, pid, logs and server data")
    parser.add_argument("root", help="folder of the files to serve")
    parser.add_argument("--s3rver", required=True, help="the s3rver program")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds before exiting")
    args = parser.parse_args()
    state = os.path.realpath(args.state)
    root = os.path.realpath(args.root)
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="ftp %(levelname)s %(message)s")

    children = {}  # pid -> name

    def stop_children():
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        for pid in list(children):
            while time.monotonic() < deadline:
                done, _ = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())

    ports = {}
    try:
        # lighttpd: two sockets bound here, so that the ports are known before it starts.
        plain, secure = listening_socket(), listening_socket()
        ports["http"] = plain.getsockname()[1]
        ports["https"] = secure.getsockname()[1]
        conf = os.path.join(state, "lighttpd.conf")
        write_atomically(conf, lighttpd_config(state, root, ports["http"], ports["https"]))
        pid = spawn([LIGHTTPD, "-D", "-f", conf], os.path.join(state, "lighttpd.log"),
                    pass_sockets=(plain, secure))
        children[pid] = "lighttpd"
        plain.close()
        secure.close()

        # s3rver: the plain one is filled through its API, the TLS one serves the same folder.
        data = os.path.join(state, "s3")
        os.makedirs(data, exist_ok=True)
        tls = os.path.join(state, "tls")
        for name, extra in (("s3", []),
                            ("s3s", ["--cert", tls + "/cert.pem", "--key", tls + "/key.pem"])):
            log = os.path.join(state, name + ".log")
            pid = spawn([args.s3rver, "-d", data, "-a", HOST, "-p", "0"] + extra, log)
            children[pid] = name
            ports[name] = wait_for(name, lambda log=log: s3rver_port(log), children)

        context = ssl.create_default_context(cafile=os.path.join(tls, "cert.pem"))
        wait_for("lighttpd", lambda: get_status(ports["http"], "/") in (403, 404), children)
        wait_for("lighttpd (TLS)", lambda: get_status(ports["https"], "/", context) in (403, 404),
                 children)
        wait_for("s3rver (TLS)", lambda: get_status(ports["s3s"], "/", context) == 200, children)
        fill_bucket(ports["s3"], root)
    except Exception as e:  # noqa: BLE001 - report, clean up, fail
        sys.stderr.write("servers: %s\n" % e)
        stop_children()
        sys.exit(1)

    cut_handler = type("Handler", (CuttingHandler,), {"root": root})
    cut = http.server.ThreadingHTTPServer((HOST, 0), cut_handler)
    cut.daemon_threads = True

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

    plain_handler = functools.partial(PlainHandler, directory=root)
    plain = http.server.ThreadingHTTPServer((HOST, 0), plain_handler)
    plain.daemon_threads = True

    threading.Thread(target=cut.serve_forever, daemon=True).start()
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    threading.Thread(target=ftp.serve_forever, kwargs={"handle_exit": False},
                     daemon=True).start()

    ports["cut"] = cut.server_address[1]
    ports["plain"] = plain.server_address[1]
    ports["ftp"] = ftp.address[1]
    ports_file = os.path.join(state, "ports")
    pid_file = os.path.join(state, "pid")
    write_atomically(pid_file, "%d\n" % os.getpid())
    write_atomically(ports_file, "".join("%s %d\n" % kv for kv in sorted(ports.items())))

    if not stop.wait(args.lifetime):
        sys.stderr.write("servers: lifetime of %g s is over\n" % args.lifetime)
    stop_children()
    for path in (ports_file, pid_file):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    # Daemon threads go down with the process; no request may keep it alive.
    os._exit(0)


if __name__ == "__main__":
    main()
