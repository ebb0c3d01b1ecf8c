"""An API server that misbehaves: malformed or huge heads, lying lengths,
resets at every stage. The local client gets a 500 or an abandoned answer;
the proxy never crashes, hangs or leaks descriptors."""

import socket
import threading
import unittest

from proxy_peers import Client, Upstream, answer, chunk, fetch, open_fds, reset, wait_for
from proxyrun import Proxy, clean_env


def send_then_close(data, rst=False):
    def respond(req, conn):
        try:
            if data:
                conn.sendall(data)
        except OSError:
            pass
        if rst:
            reset(conn)
        else:
            conn.shutdown(socket.SHUT_RDWR)
        return False
    return respond


def huge_head(req, conn):
    try:
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Big: ")
        block = b"a" * 65536
        for _ in range(11 * 16):  # 11 MiB, beyond the 10 MiB limit
            conn.sendall(block)
        conn.sendall(b"\r\n\r\n")
    except OSError:
        pass
    return False


HEAD_200_LEN_100 = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
HEAD_200_CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

# (name, respond, outcome): "500" for a failed exchange, "abandoned" for an
# answer cut short with one copy-error line ("abandoned-early": the head may
# not have left either).
CASES = [
    ("malformed status code", send_then_close(b"HTTP/1.1 abc OK\r\n\r\n"), "500"),
    ("status line without version", send_then_close(b"garbage\r\n\r\n"), "500"),
    ("binary junk", send_then_close(b"\x00\x01\x02\xff\r\n\r\n"), "500"),
    ("head over 10 MiB", huge_head, "500"),
    ("closed before answering", send_then_close(b""), "500"),
    ("reset before answering", send_then_close(b"", rst=True), "500"),
    ("reset inside the status line", send_then_close(b"HTTP/1.1 20", rst=True), "500"),
    ("reset inside the fields", send_then_close(b"HTTP/1.1 200 OK\r\nContent-Ty", rst=True), "500"),
    ("closed inside the fields", send_then_close(b"HTTP/1.1 200 OK\r\nContent-Type: x\r\n"), "500"),
    ("length longer than the body", send_then_close(HEAD_200_LEN_100 + b"only ten b"), "abandoned-early"),
    ("reset inside a length body", send_then_close(HEAD_200_LEN_100 + b"x" * 40, rst=True), "abandoned-early"),
    ("closed inside a long length body",
     send_then_close(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"y" * 100000), "abandoned"),
    ("reset inside a chunked body", send_then_close(HEAD_200_CHUNKED + chunk(b"part"), rst=True), "abandoned"),
    ("closed inside a chunk", send_then_close(HEAD_200_CHUNKED + b"10\r\nshort"), "abandoned"),
    ("malformed chunk size", send_then_close(HEAD_200_CHUNKED + b"zz\r\nabc\r\n"), "abandoned"),
]


class MisbehavingApiServer(unittest.TestCase):
    def setUp(self):
        self.up = Upstream()
        self.addCleanup(self.up.close)
        self.p = Proxy(env=clean_env(KUBERNETES_MASTER=self.up.url))
        self.addCleanup(self.p.__exit__)

    def count(self, text):
        return self.p.stderr().count(text)

    def run_case(self, respond, outcome):
        self.up.respond = respond
        errors, copies = self.count(b"Error while proxying request: "), self.count(b"read error during body copy")
        with Client(self.p.port) as c:
            c.send("GET", "/api/v1/pods")
            if outcome == "abandoned-early":
                # A short answer of known length is still in the server's
                # buffer when it fails: the client may see nothing of it.
                try:
                    a = c.read_head()
                except (EOFError, ConnectionError):
                    a = None
                if a is not None:
                    self.assertEqual(a.status, 200)
                    c.read_body(a)
                    self.assertFalse(a.complete, "the answer must end early")
                self.assertTrue(c.at_eof())
                wait_for(lambda: self.count(b"read error during body copy") == copies + 1, what="copy line")
                return
            a = c.read_head()
            if outcome == "500":
                c.read_body(a)
                self.assertEqual(a.status, 500)
                self.assertTrue(a.body.endswith(b"\n"))
                wait_for(lambda: self.count(b"Error while proxying request: ") == errors + 1, what="error line")
            else:
                self.assertEqual(a.status, 200)
                c.read_body(a)
                self.assertFalse(a.complete, "the answer must end early")
                self.assertTrue(c.at_eof())
                wait_for(lambda: self.count(b"read error during body copy") == copies + 1, what="copy line")

    def test_each_fault(self):
        for name, respond, outcome in CASES:
            with self.subTest(name):
                self.run_case(respond, outcome)
        # Still serving.
        self.up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"fine")
        self.assertEqual(fetch(self.p.port, "GET", "/api").body, b"fine")

    def test_body_longer_than_its_length_is_cut_at_the_length(self):
        self.up.respond = send_then_close(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA")
        with Client(self.p.port) as c:
            a = c.exchange("GET", "/api")
            self.assertEqual((a.status, a.body, a.complete), (200, b"hello", True))
            # The same local connection goes on.
            self.up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"next")
            self.assertEqual(c.exchange("GET", "/api").body, b"next")

    def test_no_descriptor_leak(self):
        # Warm up: the listener, logs, a pooled connection.
        self.up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"ok")
        fetch(self.p.port, "GET", "/api")
        baseline = open_fds(self.p.proc.pid)
        for _ in range(3):
            for name, respond, outcome in CASES:
                if respond is huge_head:
                    continue
                self.run_case(respond, outcome)
        self.up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"ok")
        fetch(self.p.port, "GET", "/api")
        # A few idle pooled connections may remain; one per fault would not.
        wait_for(lambda: open_fds(self.p.proc.pid) <= baseline + 3, what="descriptors to settle")

    def test_client_gone_while_waiting_for_the_answer(self):
        release = threading.Event()
        self.addCleanup(release.set)
        arrived = threading.Event()

        def respond(req, conn):
            arrived.set()
            release.wait(30)
            try:
                answer(conn, 200, "OK", [], b"late")
            except OSError:
                pass
        self.up.respond = respond
        c = Client(self.p.port)
        c.send("GET", "/api/slow")
        self.assertTrue(arrived.wait(20))
        c.close()
        release.set()
        self.up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"ok")
        self.assertEqual(fetch(self.p.port, "GET", "/api").body, b"ok")
        self.assertEqual(self.p.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
