"""The local endpoint's HTTP/1.x server as clients meet it through the whole
program: limits, the answers the server makes itself, connection reuse, and
TLS once the TLS listener is there."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from proxyrun import Proxy, clean_env, run

HEAD_BUDGET = 1048576 + 4096
ERROR_FIELDS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def answer(status):
    return b"HTTP/1.1 " + status + ERROR_FIELDS + status


class Conn:
    """A raw client socket that reads whole responses."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before taking it all

    def _more(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if chunk:
            self.buf += chunk
        return bool(chunk)

    def read_all(self):
        while self._more():
            pass
        out, self.buf = self.buf, b""
        return out

    def _until(self, marker):
        while marker not in self.buf:
            if not self._more():
                raise AssertionError("connection ended before %r: %r" % (marker, self.buf[:200]))
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _n(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise AssertionError("connection ended early")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_response(self, head_request=False):
        """(head bytes, fields dict with lower-case names, body bytes)."""
        head = self._until(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower().decode()] = value.strip().decode()
        status = int(lines[0].split(b" ")[1])
        if head_request or status // 100 == 1 or status in (204, 304):
            return head, fields, b""
        if fields.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    while self._until(b"\r\n") != b"\r\n":
                        pass
                    return head, fields, body
                body += self._n(size)
                self._n(2)
        if "content-length" in fields:
            return head, fields, self._n(int(fields["content-length"]))
        return head, fields, self.read_all()


class Server(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.proxy.__exit__(None, None, None)

    def conn(self):
        c = Conn(self.proxy.port)
        self.addCleanup(c.close)
        return c

    def test_head_limit_exactly_and_one_byte_over(self):
        start = b"GET /limit HTTP/1.1\r\nHost: h\r\nX-Fill: "
        end = b"\r\n\r\n"
        fill = b"f" * (HEAD_BUDGET - len(start) - len(end))
        c = self.conn()
        c.send(start + fill + end)
        head, _, _ = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.1 "))
        self.assertNotIn(b" 431 ", head.split(b"\r\n")[0])

        c = self.conn()
        c.send(start + fill + b"f" + end)
        got = c.read_all()
        self.assertEqual(got, b"HTTP/1.1 431 Request Header Fields Too Large" + ERROR_FIELDS +
                         b"431 Request Header Fields Too Large")
        self.assertEqual(len(got), 143)

    def test_fixed_error_answers_byte_for_byte(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", answer(b"400 Bad Request: missing required Host header")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", answer(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", answer(b"400 Bad Request: malformed Host header")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", answer(b"400 Bad Request: invalid header name")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", answer(b"400 Bad Request: invalid header value")),
            (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"HTTP/1.1 501 Not Implemented" + ERROR_FIELDS + b"Unsupported transfer encoding"),
            (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
             answer(b"505 HTTP Version Not Supported: unsupported protocol version")),
            (b"GET / HTTP/1.10\r\nHost: a\r\n\r\n", answer(b"400 Bad Request")),
            (b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", answer(b"400 Bad Request")),
            (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", answer(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\nHost: a\r\n", answer(b"400 Bad Request")),
        ]
        for request, expected in cases:
            c = self.conn()
            c.send(request)
            if not request.endswith(b"\r\n\r\n"):
                c.sock.shutdown(socket.SHUT_WR)
            self.assertEqual(c.read_all(), expected, request)
        self.assertEqual(len(answer(b"400 Bad Request")), 103)

    def test_versions(self):
        c = self.conn()
        c.send(b"GET / HTTP/1.2\r\nHost: h\r\n\r\n")
        head, _, _ = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.1 "), head)
        self.assertNotIn(b"400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close", head)
        # The same connection serves on: HTTP/1.2 is taken as 1.1.
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        head, _, _ = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.0 "), head)

    def test_options_asterisk_versus_get_asterisk(self):
        c = self.conn()
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n")
        head, fields, body = c.read_response()
        self.assertRegex(head, rb"^HTTP/1\.1 200 OK\r\nContent-Length: 0\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} "
                               rb"\d{4} \d\d:\d\d:\d\d GMT\r\n\r\n$")
        c.send(b"GET * HTTP/1.1\r\nHost: h\r\n\r\n")
        head, _, _ = c.read_response()
        self.assertFalse(head.startswith(b"HTTP/1.1 200 "), "GET * is the handler's to answer: %r" % head)

    def test_expect_100_continue_without_reading_and_417(self):
        c = self.conn()
        c.send(b"PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        head, fields, _ = c.read_response()
        self.assertNotIn(b" 100 Continue", head, "the body was never read")
        self.assertEqual(fields.get("connection"), "close")
        self.assertEqual(c.read_all(), b"")

        c = self.conn()
        c.send(b"PUT /x HTTP/1.1\r\nHost: h\r\nExpect: something-else\r\nContent-Length: 4\r\n\r\nbody")
        head, fields, body = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.1 417 Expectation Failed\r\n"), head)
        self.assertEqual(fields.get("connection"), "close")
        self.assertEqual(fields.get("content-length"), "0")
        self.assertIn("date", fields)
        self.assertEqual(c.read_all(), b"")

    def test_pipelined_requests_in_order(self):
        c = self.conn()
        c.send(b"HEAD /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nHEAD /c HTTP/1.1\r\nHost: h\r\n\r\n")
        first = c.read_response(head_request=True)
        second = c.read_response()
        third = c.read_response(head_request=True)
        self.assertEqual(first[2], b"")
        self.assertTrue(second[2] or second[1].get("content-length") == "0")
        self.assertEqual(first[0].split(b"\r\n")[0], third[0].split(b"\r\n")[0])
        c.send(b"GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        _, fields, _ = c.read_response()
        self.assertEqual(fields.get("connection"), "close")
        self.assertEqual(c.read_all(), b"")

    def test_http10_keep_alive(self):
        c = self.conn()
        for _ in range(2):
            c.send(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            head, fields, body = c.read_response()
            self.assertTrue(head.startswith(b"HTTP/1.0 "), head)
            self.assertEqual(fields.get("connection"), "keep-alive")
            self.assertEqual(int(fields["content-length"]), len(body))
        c = self.conn()
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        head, fields, _ = c.read_response()
        self.assertNotIn("connection", fields)
        self.assertEqual(c.read_all(), b"")

    def test_idle_connection_is_kept(self):
        c = self.conn()
        time.sleep(1)
        c.send(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        head, _, _ = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.1 "))


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    with open(cert) as f, open(key) as g:
        return f.read(), g.read(), cert


class TlsServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        cls.dir = tempfile.mkdtemp(prefix="brindlow-tls-")
        cert, key, cls.cert_file = make_certificate(cls.dir)
        env = clean_env(PROXY_CERT=cert, PROXY_KEY=key)
        probe = Proxy(env=env, wait_address=False)
        line = probe.proc.stdout.readline()
        while line and not line.startswith(b"starting to serve on "):
            line = probe.proc.stdout.readline()
        if not line:
            probe.proc.wait(timeout=20)
            stderr = probe.stderr()
            probe.__exit__(None, None, None)
            if b"not available yet" in stderr:
                raise unittest.SkipTest("the TLS listener is not built yet")
            raise AssertionError("proxy with TLS did not start: %r" % stderr)
        cls.proxy = probe
        cls.proxy.port = int(re.match(rb"starting to serve on 127\.0\.0\.1:(\d+)", line).group(1))

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.proxy.__exit__(None, None, None)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tls_conn(self):
        ctx = ssl.create_default_context(cafile=self.cert_file)
        raw = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=20)
        s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        c = Conn.__new__(Conn)
        c.sock, c.buf = s, b""
        self.addCleanup(c.close)
        return c

    def test_requests_over_tls_and_reuse(self):
        c = self.tls_conn()
        for _ in range(2):
            c.send(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
            head, _, _ = c.read_response()
            self.assertTrue(head.startswith(b"HTTP/1.1 "))
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n")
        head, fields, _ = c.read_response()
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_head_limit_over_tls(self):
        c = self.tls_conn()
        c.send(b"GET / HTTP/1.1\r\nHost: h\r\nX: " + b"f" * HEAD_BUDGET + b"\r\n\r\n")
        got = c.read_all()
        self.assertEqual(len(got), 143, got[:60])

    def test_plain_http_to_tls_endpoint(self):
        before = self.proxy.stderr().count(b"\n")
        c = Conn(self.proxy.port)
        self.addCleanup(c.close)
        c.send(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertEqual(c.read_all(),
                         b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
        deadline = time.monotonic() + 10
        while self.proxy.stderr().count(b"\n") == before and time.monotonic() < deadline:
            time.sleep(0.05)
        line = self.proxy.stderr().split(b"\n")[before]
        self.assertRegex(line, rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: "
                               rb"client sent an HTTP request to an HTTPS server$")


if __name__ == "__main__":
    unittest.main()
