"""The API proxy through the built binary toward an HTTPS API server that
speaks HTTP/2 (Node's http2 module, HTTP/1.1 allowed too), reached through a
kubeconfig with the server's certificate as its certificate authority, so
the proxy uses a pool of its own for it."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import uuid

from proxy_peers import TIMEOUT, Client, fetch, parse_fields, read_head, wait_for
from proxyrun import Proxy, clean_env

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "h2-e2e-token-5f1c"

LEVELLED_RE = r"^%s\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} [^ :]+:\d+\] %s$"


def levelled_lines(stderr, severity, message):
    """The lines of the levelled logger with this severity letter and exactly
    this message."""
    pattern = re.compile((LEVELLED_RE % (severity, re.escape(message))).encode())
    return [line for line in stderr.split(b"\n") if pattern.match(line)]


def make_certificate(directory, name, names):
    """A self-signed certificate for names and 127.0.0.1; returns (cert
    path, key path)."""
    key, crt = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".crt")
    san = ",".join("DNS:%s" % n for n in names) + ",IP:127.0.0.1"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=%s" % names[0],
                    "-addext", "subjectAltName=%s" % san, "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True, timeout=60)
    return crt, key


class H2Upstream:
    """The Node server as a child process, with what it reported so far."""

    def __init__(self, cert, key, client_ca=None):
        args = [cert, key] + ([client_ca] if client_ca else [])
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "h2_upstream.js"), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line.startswith(b"PORT "):
            self.close()
            raise AssertionError("node upstream did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])
        self.records = []
        self.pings = []  # connection numbers
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            word, _, rest = line.decode().rstrip("\n").partition(" ")
            with self._cond:
                if word == "REQ":
                    self.records.append(json.loads(rest))
                elif word == "PING":
                    self.pings.append(int(rest))
                else:
                    self.records.append({"path": "", "unexpected": line})
                self._cond.notify_all()

    def tagged(self, tag, n=None):
        """The requests whose path holds tag; waits for n of them when given."""
        def matching():
            return [r for r in self.records if tag in r["path"]]
        with self._cond:
            if n is not None and not self._cond.wait_for(lambda: len(matching()) >= n, TIMEOUT):
                raise AssertionError("upstream saw %d requests tagged %s, wanted %d" % (len(matching()), tag, n))
            return matching()

    def wait_ping(self, connection):
        with self._cond:
            if not self._cond.wait_for(lambda: connection in self.pings, TIMEOUT):
                raise AssertionError("no PING on connection %d (pings: %r)" % (connection, self.pings))

    def release(self, watch_id):
        self.proc.stdin.write(b"release %s\n" % watch_id.encode())
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def setUpModule():
    global WORK, CERT, OTHER_CERT, UPSTREAM
    WORK = tempfile.mkdtemp(prefix="brindlow-h2-")
    try:
        CERT, key = make_certificate(WORK, "server", ["localhost"])
        OTHER_CERT, _ = make_certificate(WORK, "other", ["localhost"])
        UPSTREAM = H2Upstream(CERT, key)
    except BaseException:
        shutil.rmtree(WORK, ignore_errors=True)
        raise


def tearDownModule():
    UPSTREAM.close()
    shutil.rmtree(WORK, ignore_errors=True)


def kubeconfig(ca_file, tls_server_name=None):
    cluster = "    server: https://127.0.0.1:%d\n" % UPSTREAM.port
    if ca_file:
        with open(ca_file, "rb") as f:
            cluster += "    certificate-authority-data: %s\n" % base64.b64encode(f.read()).decode()
    if tls_server_name:
        cluster += "    tls-server-name: %s\n" % tls_server_name
    return ("apiVersion: v1\nkind: Config\ncurrent-context: e2e\n"
            "clusters:\n- name: h2\n  cluster:\n" + cluster +
            "users:\n- name: someone\n  user:\n    token: %s\n" % TOKEN +
            "contexts:\n- name: e2e\n  context:\n    cluster: h2\n    user: someone\n")


def make_proxy(ca_file=None, tls_server_name=None, **env):
    """The binary with a kubeconfig for the Node upstream; ca_file False
    leaves the certificate authority out (the process-wide default pool)."""
    e = clean_env(**env)
    path = os.path.join(e["HOME"], "kubeconfig.yaml")
    with open(path, "w") as f:
        f.write(kubeconfig(CERT if ca_file is None else ca_file, tls_server_name))
    e["KUBECONFIG"] = path
    return Proxy(env=e)


def start_proxy(testcase, **kw):
    """make_proxy, stopped at the test's cleanup."""
    p = make_proxy(**kw)
    testcase.addCleanup(p.__exit__)
    return p


def new_tag():
    return uuid.uuid4().hex[:12]


def parallel(n, fn):
    """Runs fn(i) for i in range(n) in n threads at once; returns the results
    in order (an exception in a thread is raised here)."""
    results = [None] * n

    def run(i):
        try:
            results[i] = fn(i)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    for r in results:
        if isinstance(r, BaseException):
            raise r
    return results


def read_piece(client):
    """One line of a chunked watch answer, however the chunks cut it."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = client.read_chunk()
        if not chunk:
            raise AssertionError("watch ended inside a piece: %r" % data)
        data += chunk
    return json.loads(data)


class ThroughHttp2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = make_proxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__()

    def test_request_goes_out_as_http2_with_forwarded_headers(self):
        tag = new_tag()
        a = fetch(self.proxy.port, "GET", "/echo?t=" + tag,
                  headers=[("Connection", "keep-alive, X-Trace"), ("X-Trace", "1"), ("X-Kept", "yes")])
        self.assertEqual(a.status, 200, a.body)
        seen = UPSTREAM.tagged(tag, 1)[0]
        self.assertEqual(seen["version"], "2.0")
        self.assertEqual(json.loads(a.body)["version"], "2.0")
        h = seen["headers"]
        self.assertEqual(h[":scheme"], "https")
        self.assertEqual(h[":authority"], "127.0.0.1:%d" % UPSTREAM.port)
        self.assertEqual(h[":path"], "/echo?t=" + tag)
        self.assertEqual(h["x-forwarded-for"], "127.0.0.1")
        self.assertEqual(h["accept-encoding"], "gzip")
        self.assertEqual(h["x-kept"], "yes")
        for name in ("connection", "keep-alive", "x-trace", "transfer-encoding", "host"):
            self.assertNotIn(name, h)
        # The kubeconfig's bearer token goes to the API server, and shows up
        # nowhere else.
        self.assertEqual(h["authorization"], "Bearer " + TOKEN)
        self.assertNotIn(TOKEN.encode(), self.proxy.stderr())

    def test_concurrent_requests_share_few_connections(self):
        # The upstream holds every answer until all 40 requests are open at
        # once, so they cannot have gone one after another.
        tag = new_tag()
        n = 40
        answers = parallel(n, lambda i: fetch(self.proxy.port, "GET", "/barrier?group=%s&n=%d&i=%d" % (tag, n, i)))
        self.assertEqual([a.status for a in answers], [200] * n)
        seen = UPSTREAM.tagged(tag, n)
        self.assertEqual({r["version"] for r in seen}, {"2.0"})
        self.assertEqual(sorted(json.loads(a.body)["path"] for a in answers),
                         sorted("/barrier?group=%s&n=%d&i=%d" % (tag, n, i) for i in range(n)))
        # Busy connections spread to a few more, never one per request.
        connections = {r["connection"] for r in seen}
        self.assertLessEqual(len(connections), 4, connections)
        # A later request goes on one of them.
        later = new_tag()
        self.assertEqual(fetch(self.proxy.port, "GET", "/echo?t=" + later).status, 200)
        self.assertIn(UPSTREAM.tagged(later, 1)[0]["connection"], connections)

    def test_watch_arrives_piece_by_piece(self):
        # The upstream writes a piece only when the test has read the one
        # before it through the proxy, so every piece must arrive on its own.
        tag = new_tag()
        with Client(self.proxy.port) as c:
            c.send("GET", "/watch?id=%s&n=3" % tag)
            a = c.read_head()
            self.assertEqual(a.status, 200)
            self.assertTrue(a.chunked, a.headers)
            self.assertEqual(a.get("Content-Type"), "application/json")
            self.assertEqual(read_piece(c), {"type": "MODIFIED", "piece": 0})
            # While the watch is open, other exchanges share its connection.
            other = new_tag()
            self.assertEqual(fetch(self.proxy.port, "GET", "/echo?t=" + other).status, 200)
            self.assertEqual(UPSTREAM.tagged(other, 1)[0]["connection"], UPSTREAM.tagged(tag, 1)[0]["connection"])
            for piece in (1, 2):
                UPSTREAM.release(tag)
                self.assertEqual(read_piece(c), {"type": "MODIFIED", "piece": piece})
            self.assertEqual(c.read_chunk(), b"")
            # The connection to the local client stays usable.
            self.assertEqual(c.exchange("GET", "/echo?t=" + other).status, 200)

    def test_request_bodies_arrive_intact(self):
        big = os.urandom(3 * 1024 * 1024 + 17)
        pieces = [os.urandom(n) for n in (1, 70000, 5, 300000, 65536)]
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        # (name, method, extra headers, bytes sent, body the upstream must get, content-length it must see)
        cases = [
            ("known length", "POST", [], big, big, str(len(big))),
            ("chunked", "PUT", [("Transfer-Encoding", "chunked")], chunked, b"".join(pieces), None),
            ("empty", "POST", [], b"", b"", "0"),
        ]
        for name, method, headers, sent, body, length in cases:
            with self.subTest(name):
                tag = new_tag()
                a = fetch(self.proxy.port, method, "/echo?t=" + tag, headers=headers, body=sent)
                self.assertEqual(a.status, 200, a.body)
                seen = UPSTREAM.tagged(tag, 1)[0]
                self.assertEqual(seen["version"], "2.0")
                self.assertEqual(seen["method"], method)
                self.assertEqual(seen["bodyLength"], len(body))
                self.assertEqual(seen["bodySha256"], hashlib.sha256(body).hexdigest())
                self.assertEqual(seen["headers"].get("content-length"), length)

    def test_interim_answers_reach_a_client_that_holds_back_its_body(self):
        # The upstream sends 100 and 103 before it reads the body; the
        # client sends part of its body and waits for them before the rest.
        tag = new_tag()
        body = os.urandom(200000)
        with Client(self.proxy.port) as c:
            c.send("POST", "/hints?t=" + tag, headers=[("Content-Length", str(len(body)))])
            c.sock.sendall(body[:1000])
            heads = [read_head(c.rfile) for _ in range(2)]
            self.assertEqual([h[0] for h in heads], [b"HTTP/1.1 100 Continue", b"HTTP/1.1 103 Early Hints"])
            self.assertEqual(parse_fields(heads[1][1:]), [("Link", "</style.css>; rel=preload")])
            c.sock.sendall(body[1000:])
            a = c.read_body(c.read_head())
        self.assertEqual(a.status, 200, a.body)
        self.assertEqual(a.interims, [])
        seen = UPSTREAM.tagged(tag, 1)[0]
        self.assertEqual(seen["version"], "2.0")
        self.assertEqual(seen["bodyLength"], len(body))
        self.assertEqual(seen["bodySha256"], hashlib.sha256(body).hexdigest())

    def test_early_answer_reaches_a_client_that_holds_back_its_body(self):
        # The upstream refuses before it reads the body. With more than the
        # local server would read and drop left, the answer goes at once,
        # closing the connection; the upstream connection carries on.
        tag = new_tag()
        total = 1 << 20
        with Client(self.proxy.port) as c:
            c.send("POST", "/early?t=" + tag, headers=[("Content-Length", str(total))])
            c.sock.sendall(b"b" * 16384)
            a = c.read_body(c.read_head())
            self.assertEqual(a.status, 413)
            self.assertTrue(a.complete)
            self.assertEqual(a.body, b"too large")
            self.assertEqual(a.get("Connection"), "close")
        early = UPSTREAM.tagged(tag, 1)[0]
        self.assertEqual(early["version"], "2.0")
        after = new_tag()
        self.assertEqual(fetch(self.proxy.port, "GET", "/echo?t=" + after).status, 200)
        self.assertEqual(UPSTREAM.tagged(after, 1)[0]["connection"], early["connection"])

    def test_trailers_reach_the_client(self):
        with Client(self.proxy.port) as c:
            a = c.exchange("GET", "/trailers?t=" + new_tag())
        self.assertEqual(a.status, 200)
        self.assertTrue(a.chunked)
        self.assertTrue(a.complete)
        self.assertEqual(a.body, b"body with trailers")
        self.assertEqual([v.lower() for v in a.values("Trailer")], ["x-checksum"])
        trailers = {n.lower(): v for n, v in a.trailers}
        self.assertEqual(trailers, {"x-checksum": "abc123", "x-unannounced": "late"})


class ThroughTheDefaultPool(unittest.TestCase):
    """No certificate authority in the kubeconfig: the process-wide pool,
    which trusts the upstream through the system's trust store here."""

    @classmethod
    def setUpClass(cls):
        cls.proxy = make_proxy(ca_file=False, SSL_CERT_FILE=CERT)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__()

    def test_expecting_body_waits_for_the_api_servers_100(self):
        # The client sends its body only after a 100. The one it gets must
        # be the upstream's: had the proxy read the body at once, its own
        # server would have sent one first.
        tag = new_tag()
        body = os.urandom(100000)
        with Client(self.proxy.port) as c:
            c.send("PUT", "/echo?t=" + tag, headers=[("Expect", "100-continue"), ("Content-Length", str(len(body)))])
            first = read_head(c.rfile)
            self.assertEqual(first[0], b"HTTP/1.1 100 Continue")
            self.assertEqual(parse_fields(first[1:]), [("X-From", "upstream")])
            c.sock.sendall(body)
            a = c.read_body(c.read_head())
        self.assertEqual(a.status, 200, a.body)
        self.assertEqual(a.interims, [])
        seen = UPSTREAM.tagged(tag, 1)[0]
        self.assertEqual(seen["version"], "2.0")
        self.assertEqual(seen["headers"]["expect"], "100-continue")
        self.assertEqual(seen["bodyLength"], len(body))
        self.assertEqual(seen["bodySha256"], hashlib.sha256(body).hexdigest())

    def test_expecting_body_not_asked_for_is_never_read(self):
        # The upstream refuses at once: the client gets the refusal as the
        # first answer, never a 100 that would make it send the body.
        tag = new_tag()
        with Client(self.proxy.port) as c:
            c.send("PUT", "/refuse?t=" + tag, headers=[("Expect", "100-continue"), ("Content-Length", "100000")])
            self.assertEqual(read_head(c.rfile)[0], b"HTTP/1.1 417 Expectation Failed")
        self.assertEqual(UPSTREAM.tagged(tag, 1)[0]["version"], "2.0")


class PoolSettingsFromEnvironment(unittest.TestCase):
    def test_disable_http2_sends_http11(self):
        # The HTTP/2 variables are not even read then: no warning for them.
        p = start_proxy(self, DISABLE_HTTP2="1", HTTP2_READ_IDLE_TIMEOUT_SECONDS="abc")
        tag = new_tag()
        n = 4
        answers = parallel(n, lambda i: fetch(p.port, "GET", "/barrier?group=%s&n=%d&i=%d" % (tag, n, i)))
        self.assertEqual([a.status for a in answers], [200] * n)
        seen = UPSTREAM.tagged(tag, n)
        self.assertEqual({r["version"] for r in seen}, {"1.1"})
        # One exchange per HTTP/1.1 connection at a time.
        self.assertEqual(len({r["connection"] for r in seen}), n)
        wait_for(lambda: levelled_lines(p.stderr(), "I", "HTTP2 has been explicitly disabled"), what="the info line")
        err = p.stderr()
        self.assertEqual(len(levelled_lines(err, "I", "HTTP2 has been explicitly disabled")), 1, err)
        self.assertNotIn(b"Illegal", err)

    def test_illegal_http2_variables_fall_back_to_defaults(self):
        p = start_proxy(self, HTTP2_READ_IDLE_TIMEOUT_SECONDS="abc", HTTP2_PING_TIMEOUT_SECONDS="1.5")
        messages = [
            'Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS("abc"): strconv.Atoi: parsing "abc": invalid syntax. '
            'Default value 30 is used',
            'Illegal HTTP2_PING_TIMEOUT_SECONDS("1.5"): strconv.Atoi: parsing "1.5": invalid syntax. '
            'Default value 15 is used',
        ]
        wait_for(lambda: all(levelled_lines(p.stderr(), "W", m) for m in messages), what="both warnings")
        err = p.stderr()
        for m in messages:
            self.assertEqual(len(levelled_lines(err, "W", m)), 1, err)
        self.assertNotIn(b"HTTP2 has been explicitly disabled", err)
        tag = new_tag()
        self.assertEqual(fetch(p.port, "GET", "/echo?t=" + tag).status, 200)
        self.assertEqual(UPSTREAM.tagged(tag, 1)[0]["version"], "2.0")

    def test_health_check_pings_a_quiet_connection(self):
        # A watch that stays quiet past the read-idle time makes the proxy
        # ping; the server answers, so the connection and the watch go on.
        p = start_proxy(self, HTTP2_READ_IDLE_TIMEOUT_SECONDS="1")
        tag = new_tag()
        with Client(p.port) as c:
            c.send("GET", "/watch?id=%s&n=2" % tag)
            self.assertEqual(c.read_head().status, 200)
            self.assertEqual(read_piece(c), {"type": "MODIFIED", "piece": 0})
            connection = UPSTREAM.tagged(tag, 1)[0]["connection"]
            UPSTREAM.wait_ping(connection)
            UPSTREAM.release(tag)
            self.assertEqual(read_piece(c), {"type": "MODIFIED", "piece": 1})
            self.assertEqual(c.read_chunk(), b"")
        after = new_tag()
        self.assertEqual(fetch(p.port, "GET", "/echo?t=" + after).status, 200)
        self.assertEqual(UPSTREAM.tagged(after, 1)[0]["connection"], connection)

    def test_certificate_failures_answer_500(self):
        # (name, certificate authority, TLS server name, error text)
        cases = [
            ("unknown authority", OTHER_CERT, None,
             "tls: failed to verify certificate: x509: certificate signed by unknown authority"),
            ("other name", CERT, "other.test",
             "tls: failed to verify certificate: x509: certificate is valid for localhost, not other.test"),
        ]
        for name, ca, server_name, text in cases:
            with self.subTest(name):
                p = start_proxy(self, ca_file=ca, tls_server_name=server_name)
                tag = new_tag()
                a = fetch(p.port, "GET", "/echo?t=" + tag)
                self.assertEqual(a.status, 500)
                self.assertEqual(a.body, text.encode() + b"\n")
                self.assertEqual(a.get("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(a.get("X-Content-Type-Options"), "nosniff")
                wait_for(lambda: levelled_lines(p.stderr(), "E", "Error while proxying request: " + text),
                         what="the error line")
                self.assertEqual(UPSTREAM.tagged(tag), [])


if __name__ == "__main__":
    unittest.main()
