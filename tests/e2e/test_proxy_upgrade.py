"""Upgrade requests through the built binary: the request as the API server
receives it on a connection of its own, the three outcomes (switch, refusal,
anything else), the tunnel's end from either side, dial failures and TLS."""

import base64
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from proxy_peers import (SWITCH_HEAD, TIMEOUT, UpgradeUpstream, closed_port, echo_after, proxy_end_gone,
                         proxy_let_go, reset,
                         self_signed_tls, wait_for)
from proxyrun import Proxy, clean_env, proxy_for
import tlsfixtures

UPGRADE_FIELDS = [("Connection", "Upgrade"), ("Upgrade", "test-echo")]


def proxy_with_kubeconfig(testcase, cluster, user="", **extra):
    env = clean_env(**extra)
    path = os.path.join(env["HOME"], "kubeconfig.yaml")
    with open(path, "w") as f:
        f.write("apiVersion: v1\nkind: Config\ncurrent-context: e2e\n"
                "clusters:\n- name: c\n  cluster:\n" + cluster +
                "users:\n- name: u\n  user:\n" + (user or "    {}\n") +
                "contexts:\n- name: e2e\n  context:\n    cluster: c\n    user: u\n")
    env["KUBECONFIG"] = path
    p = Proxy(env=env)
    testcase.addCleanup(p.__exit__)
    return p


def error_lines(stderr):
    """Messages of the levelled logger's error lines, in order."""
    out = []
    for line in stderr.split(b"\n"):
        m = re.match(rb"^E\d{4} [\d:.]+ [ \d]{7} [^ ]+:\d+\] (.*)$", line)
        if m:
            out.append(m.group(1).decode("latin-1"))
    return out


class Conn:
    """A client connection that sends an upgrade request and reads raw bytes."""

    def __init__(self, port, target="/api/v1/namespaces/ns/pods/p/exec", fields=UPGRADE_FIELDS, body=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target, port)
        head += "".join("%s: %s\r\n" % f for f in fields)
        self.sock.sendall(head.encode("latin-1") + b"\r\n" + body)
        self.buf = b""

    def read_head(self):
        """The answer head's bytes; what came after them stays in self.buf."""
        while b"\r\n\r\n" not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                raise EOFError("closed before the answer head: %r" % self.buf)
            self.buf += more
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def read_exactly(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(65536)
            if not more:
                raise EOFError("closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_to_end(self):
        """Everything up to the proxy's end of stream (a reset counts as one)."""
        out = self.buf
        self.buf = b""
        while True:
            try:
                more = self.sock.recv(65536)
            except ConnectionResetError:
                return out
            if not more:
                return out
            out += more

    def close(self):
        self.sock.close()


def status_of(head):
    return int(head.split(b" ", 2)[1])


def field(head, name):
    for line in head.split(b"\r\n")[1:]:
        n, _, v = line.partition(b":")
        if n.strip().lower() == name.lower().encode():
            return v.strip().decode("latin-1")
    return None


class OutgoingRequest(unittest.TestCase):
    def setUp(self):
        self.up = UpgradeUpstream(echo_after(SWITCH_HEAD))
        self.addCleanup(self.up.close)

    def sent(self, p, n, target="/api/v1/x", fields=UPGRADE_FIELDS):
        c = Conn(p.port, target, fields)
        self.addCleanup(c.close)
        self.assertEqual(status_of(c.read_head()), 101)
        return self.up.wait_requests(n)

    def test_target_path_and_query(self):
        # (prefix, server path, request target, request target the API server sees)
        cases = [
            ("/", "", "/api/v1/x?watch=1", "/api/v1/x?watch=1"),
            ("/", "/base", "/api/x?watch=1", "/base/api/x?watch=1"),
            ("/", "/base", "/api/x?", "/base/api/x?"),
            ("/", "", "/api/v1/a%2Fb/exec?c=ls&c=-l", "/api/v1/a%2Fb/exec?c=ls&c=-l"),
            # Behind a location path the path goes out in standard escaping.
            ("/", "/base", "/api/v1/a%2Fb", "/base/api/v1/a/b"),
            ("/cluster/", "", "/cluster/api/v1/x?y=1", "/api/v1/x?y=1"),
            ("/cluster/", "/base", "/cluster/", "/base/"),
        ]
        proxies = {}
        for prefix, base, target, seen in cases:
            with self.subTest(prefix=prefix, base=base, target=target):
                key = (prefix, base)
                if key not in proxies:
                    proxies[key] = proxy_for(self, self.up.url + base, prefix)
                n = len(self.up.requests) + 1
                req = self.sent(proxies[key], n, target)
                self.assertEqual(req.target, seen)
                self.assertEqual(req.version, "HTTP/1.1")
                self.assertEqual(req.get("Host"), "127.0.0.1:%d" % self.up.port)

    def test_fields_kept_and_forwarded_for_joined(self):
        p = proxy_for(self, self.up.url)
        fields = [("Connection", "Upgrade, X-Trace"), ("Upgrade", "SPDY/3.1"), ("X-Trace", "1"),
                  ("Keep-Alive", "timeout=5"), ("Te", "gzip"), ("Proxy-Authorization", "Basic eA=="),
                  ("X-Forwarded-For", "10.0.0.1"), ("X-Forwarded-For", "10.0.0.2"),
                  ("Authorization", "Bearer client-own"), ("User-Agent", "kubectl/v1")]
        req = self.sent(p, 1, fields=fields)
        for name, value in fields:
            if name != "X-Forwarded-For":
                self.assertEqual(req.values(name), [value], name)
        self.assertEqual(req.values("X-Forwarded-For"), ["10.0.0.1, 10.0.0.2, 127.0.0.1"])
        self.assertEqual(req.names()[:2], ["host", "user-agent"])

    def test_user_agent(self):
        p = proxy_for(self, self.up.url)
        self.assertEqual(self.sent(p, 1).values("User-Agent"), ["brindlow-k8s-proxy"])
        self.assertEqual(self.sent(p, 2, fields=UPGRADE_FIELDS + [("User-Agent", "")]).values("User-Agent"), [])
        self.assertEqual(self.sent(p, 3).values("X-Forwarded-For"), ["127.0.0.1"])


class Outcomes(unittest.TestCase):
    def start(self, behave):
        up = UpgradeUpstream(behave)
        self.addCleanup(up.close)
        p = proxy_for(self, up.url)
        return up, p

    def test_switch_relays_head_and_first_bytes_unchanged(self):
        head = (b"HTTP/1.1 101 Switching Protocols\r\nupgrade:  test-echo\r\nCONNECTION: Upgrade\r\n"
                b"x-odd_name: a  b\r\n\r\n")
        up, p = self.start(echo_after(head + b"first bytes of the new protocol"))
        c = Conn(p.port)
        self.addCleanup(c.close)
        self.assertEqual(c.read_head(), head)
        self.assertEqual(c.read_exactly(31), b"first bytes of the new protocol")
        for data in (b"ping", b"x" * 200000, b"\x00\xff" * 10):
            c.sock.sendall(data)
            self.assertEqual(c.read_exactly(len(data)), data)
        # The client ends the tunnel; nothing is logged for it.
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.read_to_end(), b"")
        self.assertEqual(p.stderr(), b"")

    def test_client_gone_before_the_switch_is_an_unhandled_error(self):
        client_gone = threading.Event()
        self.addCleanup(client_gone.set)

        def behave(req, conn, rest):
            client_gone.wait(TIMEOUT)
            conn.sendall(SWITCH_HEAD)
            conn.recv(1)
        up, p = self.start(behave)
        c = Conn(p.port)
        up.wait_requests(1)
        client_port = c.sock.getsockname()[1]
        reset(c.sock)
        # The switch is sent only once the proxy's end has taken the reset.
        wait_for(lambda: proxy_end_gone(p.port, client_port), what="the reset at the proxy")
        client_gone.set()
        wait_for(lambda: b"Unhandled Error" in p.stderr(), what="the unhandled-error report")
        line = [l for l in p.stderr().split(b"\n") if b"Unhandled Error" in l][0]
        self.assertRegex(line.decode(), r'^E\d{4} [\d:.]+ [ \d]{7} [^ ]+:\d+\] "Unhandled Error" '
                                        r'err="Error proxying response from backend to client: write tcp '
                                        r'127\.0\.0\.1:\d+: [a-z ]+" logger="UnhandledError"$')

    def test_refusal_relayed_then_closed(self):
        body = b'{"kind":"Status","code":403}'

        def behave(req, conn, rest):
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            conn.recv(1)
        up, p = self.start(behave)
        c = Conn(p.port)
        self.addCleanup(c.close)
        head = c.read_head()
        self.assertTrue(head.startswith(b"HTTP/1.1 403 Forbidden\r\n"), head)
        self.assertEqual(field(head, "Content-Type"), "application/json")
        self.assertEqual(field(head, "Connection"), "keep-alive")
        self.assertEqual(c.read_to_end(), body)
        self.assertEqual(p.stderr(), b"")

    def test_refusal_with_chunked_body(self):
        def behave(req, conn, rest):
            conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
            conn.recv(1)
        up, p = self.start(behave)
        c = Conn(p.port)
        self.addCleanup(c.close)
        head = c.read_head()
        self.assertEqual(status_of(head), 401)
        self.assertEqual(field(head, "Transfer-Encoding"), "chunked")
        self.assertEqual(c.read_to_end(), b"5\r\nhello\r\n0\r\n\r\n")

    def test_answers_that_are_neither_switch_nor_refusal(self):
        # (what the API server sends, 500 body, whether "Proxy upgrade error" is logged)
        cases = [
            (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "invalid upgrade response: status code 200", True),
            (b"HTTP/1.1 100 Continue\r\n\r\n", "invalid upgrade response: status code 100", True),
            (b"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "invalid upgrade response: status code 302", True),
            (b"", "unexpected EOF", False),
            (b"HTTP/1.1 101 Switching", "unexpected EOF", False),
            (b"garbage\r\n\r\n", 'malformed HTTP response "garbage"', False),
            (b"HTTP/1.1 abc OK\r\n\r\n", 'malformed HTTP status code "abc"', False),
            (b"HTTQ/1.1 101 OK\r\n\r\n", 'malformed HTTP version "HTTQ/1.1"', False),
        ]
        for sent, text, upgrade_line in cases:
            with self.subTest(sent=sent):
                closed = threading.Event()

                def behave(req, conn, rest, sent=sent, closed=closed):
                    conn.sendall(sent)
                    conn.shutdown(socket.SHUT_WR)
                    if conn.recv(1) == b"":
                        closed.set()
                up, p = self.start(behave)
                c = Conn(p.port)
                self.addCleanup(c.close)
                head = c.read_head()
                self.assertEqual(status_of(head), 500)
                self.assertEqual(field(head, "Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(field(head, "X-Content-Type-Options"), "nosniff")
                self.assertEqual(c.read_exactly(int(field(head, "Content-Length"))), text.encode() + b"\n")
                self.assertTrue(closed.wait(TIMEOUT), "the API server connection must be closed")
                want = (["Proxy upgrade error: " + text] if upgrade_line else []) + \
                    ["Error while proxying request: " + text]
                wait_for(lambda: len(error_lines(p.stderr())) >= len(want), what="the error lines")
                self.assertEqual(error_lines(p.stderr()), want)
                # The connection stays with the HTTP server: a next request is served.
                c.sock.sendall(b"GET /api HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: y\r\n\r\n")
                self.assertEqual(status_of(c.read_head()), 500)

    def test_client_half_close_ends_both_directions(self):
        saw_end = threading.Event()
        release = threading.Event()
        self.addCleanup(release.set)

        def behave(req, conn, rest):
            conn.sendall(SWITCH_HEAD)
            while conn.recv(65536):
                pass
            saw_end.set()
            release.wait(TIMEOUT)  # keeps its side open: the proxy must cut it
        up, p = self.start(behave)
        c = Conn(p.port)
        self.addCleanup(c.close)
        self.assertEqual(c.read_head(), SWITCH_HEAD)
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.read_to_end(), b"")
        self.assertTrue(saw_end.wait(TIMEOUT))
        self.assertEqual(p.stderr(), b"")

    def test_server_reset_mid_tunnel_is_logged_once(self):
        def behave(req, conn, rest):
            conn.sendall(SWITCH_HEAD + b"hi")
            conn.recv(1)
            reset(conn)
        up, p = self.start(behave)
        c = Conn(p.port)
        self.addCleanup(c.close)
        client_port = c.sock.getsockname()[1]
        c.read_head()
        self.assertEqual(c.read_exactly(2), b"hi")
        c.sock.sendall(b"x")
        self.assertEqual(c.read_to_end(), b"")
        wait_for(lambda: error_lines(p.stderr()), what="the error line")
        # Both copy tasks have ended once the proxy let go of the client's
        # connection; after the proxy's exit its whole output is in.
        wait_for(lambda: proxy_let_go(p.port, client_port), what="the end of the tunnel")
        p.stop()
        lines = error_lines(p.stderr())
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^Error proxying data from backend to client: read tcp 127\.0\.0\.1:\d+: "
                                   r"connection reset by peer$")


class Dialling(unittest.TestCase):
    def check_500(self, p, text):
        c = Conn(p.port)
        self.addCleanup(c.close)
        head = c.read_head()
        self.assertEqual(status_of(head), 500)
        body = c.read_exactly(int(field(head, "Content-Length"))).decode()
        self.assertRegex(body, "^" + text + "\n$")
        wait_for(lambda: error_lines(p.stderr()), what="the error line")
        self.assertEqual(error_lines(p.stderr()), ["Error while proxying request: " + body[:-1]])

    def test_dial_failures(self):
        port = closed_port()
        self.check_500(proxy_for(self, "http://127.0.0.1:%d" % port),
                       r"error dialing backend: dial tcp 127\.0\.0\.1:%d: connect: connection refused" % port)

    def test_unknown_scheme(self):
        self.check_500(proxy_for(self, "ftp://127.0.0.1:1"), "error dialing backend: unknown scheme: ftp")

    def test_https_without_tls_settings_verifies_against_system_roots(self):
        ctx, _ = self_signed_tls()
        up = UpgradeUpstream(echo_after(SWITCH_HEAD), tls=ctx)
        self.addCleanup(up.close)
        self.check_500(proxy_for(self, up.url),
                       "error dialing backend: tls: failed to verify certificate: x509: "
                       "certificate signed by unknown authority")

    def test_https_with_the_kubeconfig_authority(self):
        ctx, pem = self_signed_tls(("upstream.test",))
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        up = UpgradeUpstream(echo_after(SWITCH_HEAD), tls=ctx)
        self.addCleanup(up.close)
        ca = base64.b64encode(pem).decode()
        p = proxy_with_kubeconfig(self, "    server: https://127.0.0.1:%d\n"
                                        "    certificate-authority-data: %s\n"
                                        "    tls-server-name: upstream.test\n" % (up.port, ca))
        c = Conn(p.port)
        self.addCleanup(c.close)
        self.assertEqual(c.read_head(), SWITCH_HEAD)
        c.sock.sendall(b"over tls")
        self.assertEqual(c.read_exactly(8), b"over tls")
        self.assertEqual(up.alpn, ["http/1.1"], "the dial offers HTTP/1.1 alone")

    def test_client_leaving_during_the_handshake_abandons_the_dial(self):
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        p = proxy_for(self, "https://127.0.0.1:%d" % silent.getsockname()[1])
        c = Conn(p.port)
        accepted, _ = silent.accept()
        self.addCleanup(accepted.close)
        # The ClientHello has arrived: the dial is in its handshake now.
        accepted.settimeout(10)
        self.assertTrue(accepted.recv(1))
        c.close()
        wait_for(lambda: error_lines(p.stderr()), what="the error line")
        self.assertEqual(error_lines(p.stderr()),
                         ["Error while proxying request: error dialing backend: "
                          "tls: handshake failed: operation was canceled"])


class TlsOnBothSides(unittest.TestCase):
    def test_tunnel_from_a_tls_client_to_a_tls_api_server(self):
        ctx, pem = self_signed_tls()
        ended = []

        def behave(req, conn, rest):
            conn.sendall(SWITCH_HEAD)
            while True:
                data = conn.recv(65536)
                if not data or data.endswith(b"bye"):
                    ended.append(data)
                    return
                conn.sendall(data)
        up = UpgradeUpstream(behave, tls=ctx)
        self.addCleanup(up.close)
        cert, key = tlsfixtures.self_signed("upgrade-endpoint", "ec")
        p = proxy_with_kubeconfig(self, "    server: https://127.0.0.1:%d\n"
                                        "    certificate-authority-data: %s\n" % (up.port, b64(pem)),
                                  PROXY_CERT=cert.decode(), PROXY_KEY=key.decode())
        client_ctx = tlsfixtures.client_context()
        client_ports = []
        for ending in ("server", "client"):
            with self.subTest(ending=ending):
                raw = socket.create_connection(("127.0.0.1", p.port), timeout=TIMEOUT)
                client_ports.append(raw.getsockname()[1])
                s = client_ctx.wrap_socket(raw)
                self.addCleanup(s.close)
                s.sendall(b"GET /api/v1/x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: test-echo\r\n\r\n")
                got = b""
                while len(got) < len(SWITCH_HEAD):
                    got += s.recv(65536)
                self.assertEqual(got, SWITCH_HEAD)
                data = os.urandom(100000)
                s.sendall(data)
                back = b""
                while len(back) < len(data):
                    back += s.recv(65536)
                self.assertEqual(back, data)
                if ending == "server":
                    s.sendall(b"bye")
                    self.assertEqual(s.recv(1), b"")
                else:
                    s.close()
                    wait_for(lambda: len(ended) == 2, what="the tunnel's end at the API server")
                    self.assertEqual(ended[1], b"")
        # Nothing was logged by the time both tunnels had ended.
        for port in client_ports:
            wait_for(lambda: proxy_let_go(p.port, port), what="the end of the tunnels")
        p.stop()
        self.assertEqual(p.stderr(), b"")


def client_certificate(cn):
    """A self-signed client certificate: (certificate PEM, key PEM)."""
    d = tempfile.mkdtemp(prefix="brindlow-client-")
    try:
        key, crt = os.path.join(d, "key.pem"), os.path.join(d, "crt.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=%s" % cn],
                       check=True, capture_output=True, timeout=60)
        with open(crt, "rb") as f, open(key, "rb") as g:
            return f.read(), g.read()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def b64(data):
    return base64.b64encode(data).decode()


# These need the credential chains of the upgrade path (bearer decoration,
# client-certificate source of the TLS client), built on another branch.
class Credentials(unittest.TestCase):
    """The upgrade chain's decorations reach the API server."""

    def test_token_reaches_the_upstream_unless_the_client_sent_its_own(self):
        ctx, pem = self_signed_tls()
        up = UpgradeUpstream(echo_after(SWITCH_HEAD), tls=ctx)
        self.addCleanup(up.close)
        p = proxy_with_kubeconfig(self, "    server: https://127.0.0.1:%d\n"
                                        "    certificate-authority-data: %s\n" % (up.port, b64(pem)),
                                  "    token: upgrade-token\n")
        for n, (fields, seen) in enumerate([(UPGRADE_FIELDS, "Bearer upgrade-token"),
                                            (UPGRADE_FIELDS + [("Authorization", "Bearer own")], "Bearer own")]):
            c = Conn(p.port, fields=fields)
            self.addCleanup(c.close)
            self.assertEqual(status_of(c.read_head()), 101)
            self.assertEqual(up.wait_requests(n + 1).values("Authorization"), [seen])

    def test_client_certificate_reaches_the_upstream(self):
        ctx, pem = self_signed_tls()
        cert, key = client_certificate("upgrade-client")
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata=cert.decode())
        up = UpgradeUpstream(echo_after(SWITCH_HEAD), tls=ctx)
        self.addCleanup(up.close)
        p = proxy_with_kubeconfig(self, "    server: https://127.0.0.1:%d\n"
                                        "    certificate-authority-data: %s\n" % (up.port, b64(pem)),
                                  "    client-certificate-data: %s\n    client-key-data: %s\n" % (b64(cert), b64(key)))
        c = Conn(p.port)
        self.addCleanup(c.close)
        self.assertEqual(status_of(c.read_head()), 101)
        subject = dict(x[0] for x in up.peer_certs[0]["subject"])
        self.assertEqual(subject["commonName"], "upgrade-client")


if __name__ == "__main__":
    unittest.main()
