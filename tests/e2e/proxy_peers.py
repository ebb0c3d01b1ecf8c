"""Peers for the proxy's end-to-end tests: an HTTP/1.1 upstream that records
what it receives and answers through a test's function, a raw client that
sees every byte of an answer (interim answers, chunks, trailers), and small
forward and CONNECT proxies. Everything listens on 127.0.0.1, port 0, and
stops on close()."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

TIMEOUT = 20


class Recorded:
    """One request as the upstream read it."""

    def __init__(self, method, target, version, headers, body, trailers):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] as received
        self.body = body
        self.trailers = trailers

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def get(self, name):
        v = self.values(name)
        return v[0] if v else None

    def names(self):
        return [n.lower() for n, _ in self.headers]


def read_head(rfile):
    """Lines of a message head up to the empty line; None at a clean EOF."""
    lines = []
    while True:
        line = rfile.readline(1 << 20)
        if not line:
            if lines:
                raise EOFError("connection closed inside a head")
            return None
        if line in (b"\r\n", b"\n"):
            if not lines:
                continue
            return lines
        lines.append(line.rstrip(b"\r\n"))


def parse_fields(lines):
    out = []
    for line in lines:
        name, _, value = line.partition(b":")
        out.append((name.decode("latin-1"), value.strip().decode("latin-1")))
    return out


def read_chunked(rfile, on_chunk=None):
    """A chunked body: (bytes, trailer fields)."""
    body = bytearray()
    while True:
        size_line = rfile.readline(1 << 16)
        if not size_line:
            raise EOFError("connection closed inside a chunked body")
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            break
        data = rfile.read(size)
        if len(data) < size:
            raise EOFError("connection closed inside a chunk")
        body += data
        if on_chunk:
            on_chunk(data)
        rfile.readline(16)
    trailers = []
    while True:
        line = rfile.readline(1 << 16)
        if not line:
            raise EOFError("connection closed inside trailers")
        if line in (b"\r\n", b"\n"):
            break
        trailers.append(line.rstrip(b"\r\n"))
    return bytes(body), parse_fields(trailers)


class RecordingPeer:
    """What the upstream peers share: the requests they saw, under _cond."""

    def wait_requests(self, n, timeout=TIMEOUT):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.requests) >= n, timeout):
                raise AssertionError("upstream saw %d requests, wanted %d" % (len(self.requests), n))
        return self.requests[n - 1]


class Upstream(RecordingPeer):
    """Threaded HTTP/1.1 server. respond(req, conn) writes the answer with
    conn.sendall and returns False to close the connection. Use as a context
    manager."""

    def __init__(self, respond=None, tls=None):
        self.respond = respond or ok_json
        self.requests = []
        self.connections = 0
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._tls = tls
        self._open = set()
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                if self._closed:
                    conn.close()
                    return
                self.connections += 1
                self._open.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self._tls:
                conn = self._tls.wrap_socket(conn, server_side=True)
            conn.settimeout(TIMEOUT)
            rfile = conn.makefile("rb")
            while True:
                head = read_head(rfile)
                if head is None:
                    return
                method, target, version = head[0].decode("latin-1").split(" ", 2)
                headers = parse_fields(head[1:])
                req = Recorded(method, target, version, headers, b"", [])
                te = [v for n, v in headers if n.lower() == "transfer-encoding"]
                cl = [v for n, v in headers if n.lower() == "content-length"]
                if te and te[-1].lower() == "chunked":
                    req.body, req.trailers = read_chunked(rfile)
                elif cl:
                    req.body = rfile.read(int(cl[0]))
                with self._cond:
                    self.requests.append(req)
                    self._cond.notify_all()
                if self.respond(req, conn) is False:
                    return
                conn_values = ",".join(req.values("Connection")).lower()
                if "close" in conn_values:
                    return
        except (OSError, EOFError, ValueError):
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            try:
                conn.close()
            except OSError:
                pass


    def last(self):
        return self.wait_requests(max(1, len(self.requests)))

    def close(self):
        with self._lock:
            self._closed = True
            conns = list(self._open)
        self._sock.close()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def answer(conn, status=200, reason="OK", headers=(), body=b"", length=True):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for n, v in headers:
        head += "%s: %s\r\n" % (n, v)
    if length:
        head += "Content-Length: %d\r\n" % len(body)
    conn.sendall(head.encode("latin-1") + b"\r\n" + body)


def ok_json(req, conn):
    body = ('{"kind":"Status","path":"%s"}' % req.target).encode()
    answer(conn, 200, "OK", [("Content-Type", "application/json")], body)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def reset(conn):
    """Closes with a TCP reset instead of an orderly end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    conn.close()


class Answer:
    def __init__(self):
        self.interims = []  # [(status, fields)]
        self.status = None
        self.reason = None
        self.version = None
        self.headers = []
        self.body = b""
        self.trailers = []
        self.chunked = False
        self.complete = False

    def values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def get(self, name):
        v = self.values(name)
        return v[0] if v else None


class Client:
    """One connection to the proxy, driven byte by byte."""

    def __init__(self, port, timeout=TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.rfile = self.sock.makefile("rb")

    def send(self, method, target, headers=(), body=None, host="127.0.0.1", version="HTTP/1.1"):
        head = "%s %s %s\r\n" % (method, target, version)
        if host is not None:
            head += "Host: %s\r\n" % host
        for n, v in headers:
            head += "%s: %s\r\n" % (n, v)
        if body is not None and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
            head += "Content-Length: %d\r\n" % len(body)
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + (body or b""))

    def read_head(self):
        """Reads interim answers and the final head; returns the Answer."""
        a = Answer()
        while True:
            lines = read_head(self.rfile)
            if lines is None:
                raise EOFError("connection closed before an answer")
            version, status, *reason = lines[0].decode("latin-1").split(" ", 2)
            fields = parse_fields(lines[1:])
            if 100 <= int(status) < 200 and int(status) != 101:
                a.interims.append((int(status), fields))
                continue
            a.version, a.status, a.reason = version, int(status), reason[0] if reason else ""
            a.headers = fields
            a.chunked = any(v.lower() == "chunked" for v in a.values("Transfer-Encoding"))
            return a

    def read_body(self, a, method="GET", on_chunk=None):
        """Reads the body by its framing; a.complete tells whether it ended
        as framed (False: the connection closed early)."""
        if method == "HEAD" or a.status in (204, 304):
            a.complete = True
            return a
        try:
            if a.chunked:
                a.body, a.trailers = read_chunked(self.rfile, on_chunk)
                a.complete = True
            elif a.get("Content-Length") is not None:
                n = int(a.get("Content-Length"))
                a.body = self.rfile.read(n)
                a.complete = len(a.body) == n
            else:
                a.body = self.rfile.read()
                a.complete = True
        except (EOFError, ConnectionError):
            a.complete = False
        return a

    def read_chunk(self):
        """The data of the next chunk of a chunked body."""
        size = int(self.rfile.readline(1 << 16).split(b";")[0].strip(), 16)
        data = self.rfile.read(size)
        self.rfile.readline(16)
        return data

    def exchange(self, method, target, headers=(), body=None, **kw):
        self.send(method, target, headers, body, **kw)
        a = self.read_head()
        return self.read_body(a, method)

    def at_eof(self):
        """True when the proxy has closed the connection (nothing more comes)."""
        try:
            return self.rfile.read(1) == b""
        except (ConnectionError, socket.timeout):
            return False

    def close(self):
        try:
            self.rfile.close()
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fetch(port, method, target, headers=(), body=None, **kw):
    with Client(port) as c:
        return c.exchange(method, target, headers, body, **kw)


def concurrent_results(count, call):
    """Runs call() in count threads at once; its results, in finishing order."""
    results = []
    lock = threading.Lock()

    def one():
        result = call()
        with lock:
            results.append(result)
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


_held_ports = []


def closed_port():
    """A loopback port with nothing listening on it.

    The socket stays bound (never listening) until the process ends, so that
    no other process can take the port meanwhile: connecting is refused.
    """
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class TestProxy:
    """A forward proxy (absolute-form requests) and CONNECT proxy. Every host
    name is reached at 127.0.0.1 on the port the request names. Records the
    request lines it gets."""

    def __init__(self):
        self.lines = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(TIMEOUT)
        try:
            rfile = conn.makefile("rb")
            head = read_head(rfile)
            if head is None:
                return
            method, target, version = head[0].decode("latin-1").split(" ", 2)
            self.lines.append((method, target, parse_fields(head[1:])))
            if method == "CONNECT":
                port = int(target.rsplit(":", 1)[1])
                up = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                self._conns.append(up)
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                t = threading.Thread(target=_pipe, args=(up, conn), daemon=True)
                t.start()
                _pipe(conn, up)
                t.join(TIMEOUT)
                up.close()
                return
            # Absolute form: one request per connection, sent on in origin form.
            rest = target.split("://", 1)[1]
            authority, _, path = rest.partition("/")
            port = int(authority.rsplit(":", 1)[1]) if ":" in authority else 80
            fields = [(n, v) for n, v in parse_fields(head[1:]) if n.lower() not in ("connection", "proxy-connection")]
            fields.append(("Connection", "close"))
            out = "%s /%s %s\r\n" % (method, path, version) + "".join("%s: %s\r\n" % f for f in fields) + "\r\n"
            up = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            self._conns.append(up)
            up.sendall(out.encode("latin-1"))
            _pipe(up, conn)
            up.close()
        except (OSError, EOFError, ValueError, IndexError):
            pass
        finally:
            conn.close()

    def close(self):
        self._sock.close()
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def self_signed_tls(names=("upstream.test",)):
    """A server TLS context with a certificate made now for names; returns
    (context, certificate PEM bytes)."""
    d = tempfile.mkdtemp(prefix="brindlow-tls-")
    key, crt = os.path.join(d, "key.pem"), os.path.join(d, "crt.pem")
    san = ",".join("DNS:%s" % n for n in names) + ",IP:127.0.0.1"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=%s" % names[0],
                    "-addext", "subjectAltName=%s" % san, "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    ctx.set_alpn_protocols(["http/1.1"])
    with open(crt, "rb") as f:
        pem = f.read()
    shutil.rmtree(d, ignore_errors=True)
    return ctx, pem


def wait_for(predicate, timeout=TIMEOUT, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# What the kernel shows of TCP connections (Linux): tests wait on these
# instead of sleeping, so that an event is proven rather than hoped for.
TCP_ESTABLISHED = 1


def _tcp_entries(local_port, remote_port):
    """(rx queue bytes, inode, TCP state) of each socket from local_port to
    remote_port; inode 0: no process holds it any more."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, remote, state, queues, inode = parts[1], parts[2], parts[3], parts[4], parts[9]
                    if int(local.rsplit(":", 1)[1], 16) == local_port and \
                            int(remote.rsplit(":", 1)[1], 16) == remote_port:
                        found.append((int(queues.split(":")[1], 16), int(inode), int(state, 16)))
        except FileNotFoundError:
            pass
    return found


def proxy_let_go(proxy_port, client_port):
    """True once the proxy no longer holds its end of the connection from
    client_port (closed its descriptor, or the end is gone after a reset)."""
    return all(inode == 0 for _, inode, _ in _tcp_entries(proxy_port, client_port))


def proxy_got_end(proxy_port, client_port):
    """True once the end of the client's stream from client_port has reached
    the proxy's end of an established connection (held open since, or
    closed)."""
    return all(state != TCP_ESTABLISHED for _, _, state in _tcp_entries(proxy_port, client_port))


def proxy_end_gone(proxy_port, client_port):
    """True once the proxy's end of the connection from client_port is gone
    from the kernel's table: it has taken the client's reset."""
    return not _tcp_entries(proxy_port, client_port)


def proxy_read_all(proxy_port, client_port):
    """True once the proxy has accepted the connection from client_port and
    read every byte sent on it so far."""
    ends = _tcp_entries(proxy_port, client_port)
    return bool(ends) and all(rx == 0 and inode != 0 for rx, inode, _ in ends)


def all_tasks_waiting(pid):
    """True when every task of the process sleeps (none runs, none is on its
    way out)."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        if state != "S":
            return False
    return True


def send_held_request(proxy, path="/api"):
    """Sends a GET from a new client and returns the client once the proxy
    has read it and no task of the proxy runs: the request waits (for a
    credential run or a refresh that another request started)."""
    client = Client(proxy.port)
    client.send("GET", path)
    port = client.sock.getsockname()[1]
    wait_for(lambda: proxy_read_all(proxy.port, port) and all_tasks_waiting(proxy.proc.pid),
             what="the request to wait")
    return client


SWITCH_HEAD = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: test-echo\r\nConnection: Upgrade\r\n\r\n"


class UpgradeUpstream(RecordingPeer):
    """A raw server for upgrade requests. On each connection it reads one
    request head (bytes, no body), records it, and calls
    behave(req, conn, rest) with the socket and the bytes read past the head;
    the connection is closed when behave returns. Use as a context manager."""

    def __init__(self, behave, tls=None):
        self.behave = behave
        self.requests = []
        self.raw_heads = []
        self.alpn = []
        self.peer_certs = []
        self._tls = tls
        self._cond = threading.Condition()
        self._conns = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(256)
        self.port = self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self._tls else "http", self.port)

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(TIMEOUT)
            if self._tls:
                conn = self._tls.wrap_socket(conn, server_side=True)
                self.alpn.append(conn.selected_alpn_protocol())
                self.peer_certs.append(conn.getpeercert())
                self._conns.append(conn)
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            method, target, version = lines[0].decode("latin-1").split(" ", 2)
            req = Recorded(method, target, version, parse_fields(lines[1:]), b"", [])
            with self._cond:
                self.requests.append(req)
                self.raw_heads.append(head + b"\r\n\r\n")
                self._cond.notify_all()
            self.behave(req, conn, rest)
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


    def close(self):
        self._sock.close()
        for c in self._conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo_after(head):
    """behave: sends head, then echoes every byte until the client's end."""
    def behave(req, conn, rest):
        conn.sendall(head)
        if rest:
            conn.sendall(rest)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)
    return behave


def open_tasks(pid):
    return len(os.listdir("/proc/%d/task" % pid))
