"""The API proxy through the built binary, against real upstream servers:
routing under the prefix, the forwarded request, and the relayed answer."""

import gzip
import json
import os
import re
import threading
import unittest

from proxy_peers import (TIMEOUT, Client, UpgradeUpstream, Upstream, answer, chunk, closed_port, fetch, reset,
                         wait_for)
from proxyrun import Proxy, clean_env, fatal_message, proxy_for, run


class Routing(unittest.TestCase):
    def setUp(self):
        self.up = Upstream()
        self.addCleanup(self.up.close)

    def test_prefix_table(self):
        # (prefix, server path, request target, path the API server sees or None when not forwarded, status)
        cases = [
            ("/", "", "/api/v1/namespaces?limit=5", "/api/v1/namespaces?limit=5", 200),
            ("/", "", "/", "/", 200),
            ("/", "/base", "/api/v1", "/base/api/v1", 200),
            ("/", "/base", "/", "/base/", 200),
            ("/cluster/", "", "/cluster/api/v1/pods", "/api/v1/pods", 200),
            ("/cluster/", "", "/cluster/", "/", 200),
            ("/cluster/", "/base", "/cluster/", "/base/", 200),
            ("/cluster/", "", "/other", None, 404),
            ("/api/", "", "/api/v1/pods", "/api/v1/pods", 200),
            ("/api/", "", "/apis/apps/v1", None, 404),
            ("/apis/", "", "/apis/apps/v1", "/apis/apps/v1", 200),
            ("/API/", "", "/API/v1", "/v1", 200),
            ("/cluster/api/", "", "/cluster/api/v1", "/v1", 200),
            # Escaped "/" stays escaped unless a longer prefix was removed.
            ("/", "", "/api/v1/namespaces/a%2Fb/pods", "/api/v1/namespaces/a%2Fb/pods", 200),
            ("/api/", "", "/api/v1/x%2Fy", "/api/v1/x%2Fy", 200),
            ("/cluster/", "", "/cluster/api/v1/x%2Fy", "/api/v1/x/y", 200),
        ]
        by_proxy = {}
        for prefix, base, target, seen, status in cases:
            with self.subTest(prefix=prefix, base=base, target=target):
                key = (prefix, base)
                if key not in by_proxy:
                    by_proxy[key] = proxy_for(self, self.up.url + base, prefix)
                p = by_proxy[key]
                before = len(self.up.requests)
                a = fetch(p.port, "GET", target)
                self.assertEqual(a.status, status)
                if seen is None:
                    self.assertEqual(a.body, b"404 page not found\n")
                    self.assertEqual(a.get("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(a.get("X-Content-Type-Options"), "nosniff")
                    self.assertEqual(len(self.up.requests), before)
                else:
                    self.assertEqual(self.up.wait_requests(before + 1).target, seen)
                    self.assertEqual(json.loads(a.body)["path"], seen)

    def test_redirects(self):
        p = proxy_for(self, self.up.url, "/cluster")
        html = "text/html; charset=utf-8"
        cases = [
            ("GET", "/cluster", "/cluster/", html, b'<a href="/cluster/">Moved Permanently</a>.\n\n'),
            ("HEAD", "/cluster", "/cluster/", html, b""),
            ("POST", "/cluster", "/cluster/", None, b""),
            ("GET", "/cluster?watch=1", "/cluster/?watch=1", html,
             b'<a href="/cluster/?watch=1">Moved Permanently</a>.\n\n'),
            ("GET", "/cluster//api/./v1/pods?x=1&y=2", "/cluster/api/v1/pods?x=1&y=2", html,
             b'<a href="/cluster/api/v1/pods?x=1&amp;y=2">Moved Permanently</a>.\n\n'),
            ("PUT", "/cluster/a/../b", "/cluster/b", None, b""),
        ]
        for method, target, location, ctype, body in cases:
            with self.subTest(method=method, target=target):
                a = fetch(p.port, method, target, body=b"" if method in ("POST", "PUT") else None)
                self.assertEqual(a.status, 301)
                self.assertEqual(a.get("Location"), location)
                self.assertEqual(a.get("Content-Type"), ctype)
                self.assertEqual(a.body, body)
        self.assertEqual(self.up.requests, [])

    def test_asterisk_target(self):
        p = proxy_for(self, self.up.url)
        with Client(p.port) as c:
            c.send("GET", "*")
            a = c.read_body(c.read_head())
            self.assertEqual(a.status, 400)
            self.assertEqual(a.body, b"")
            self.assertEqual(a.get("Connection"), "close")
            self.assertTrue(c.at_eof())

    def test_location_without_path(self):
        # A query and no path: the "/" appended ends the query instead.
        p = proxy_for(self, self.up.url + "?x=1")
        a = fetch(p.port, "GET", "/api?watch=1")
        self.assertEqual((a.status, a.get("Location"), a.body), (301, "/api/?watch=1", b""))
        a = fetch(p.port, "GET", "/api/")
        self.assertEqual(a.status, 200)
        self.assertEqual(self.up.wait_requests(1).target, "/api/")
        a = fetch(p.port, "POST", "/api", body=b"{}")
        self.assertEqual(self.up.wait_requests(2).target, "/api")

    def test_kubeconfig_file_with_base_path(self):
        home = clean_env()["HOME"]
        path = os.path.join(home, "config")
        with open(path, "w") as f:
            f.write("apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: %s/base\n"
                    "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                    "current-context: x\nusers:\n- name: u\n  user: {}\n" % self.up.url)
        p = Proxy(env=clean_env(KUBECONFIG=path))
        self.addCleanup(p.__exit__)
        a = fetch(p.port, "GET", "/api/v1")
        self.assertEqual(a.status, 200)
        self.assertEqual(self.up.wait_requests(1).target, "/base/api/v1")


class StartUp(unittest.TestCase):
    def test_server_address_without_scheme_fails(self):
        r = run(env=clean_env(KUBERNETES_MASTER="127.0.0.1:8080"))
        self.assertEqual(r.returncode, 255)
        self.assertEqual(fatal_message(r.stderr),
                         b'failed to initialize proxyparse "127.0.0.1:8080/": '
                         b"first path segment in URL cannot contain colon")
        self.assertNotIn(b"starting to serve", r.stdout)

    def test_prefix_outside_the_limits_is_refused(self):
        for prefix in ("/a b", "cluster", "/a//", "/x/../y", "/{name}", "/c%2Fd"):
            with self.subTest(prefix=prefix):
                r = run(env=clean_env(API_PREFIX=prefix, KUBERNETES_MASTER="http://127.0.0.1:1"))
                self.assertEqual(r.returncode, 255)
                self.assertRegex(fatal_message(r.stderr), rb'^failed to initialize proxyinvalid API prefix "')
                self.assertNotIn(b"starting to serve", r.stdout)


class Forwarding(unittest.TestCase):
    def setUp(self):
        self.up = Upstream()
        self.addCleanup(self.up.close)
        self.p = proxy_for(self, self.up.url)

    def test_hop_by_hop_fields_and_forwarded_for(self):
        a = fetch(self.p.port, "GET", "/api", [
            ("Connection", "keep-alive, X-Trace"), ("X-Trace", "1"), ("Keep-Alive", "timeout=5"),
            ("Proxy-Authorization", "Basic c2VjcmV0"), ("Proxy-Connection", "keep-alive"),
            ("Te", "trailers, deflate"), ("X-Forwarded-For", "10.1.1.1"), ("Authorization", "Bearer abc"),
            ("Cookie", "a=b"), ("Forwarded", "for=x")])
        self.assertEqual(a.status, 200)
        r = self.up.wait_requests(1)
        names = r.names()
        for gone in ("connection", "x-trace", "keep-alive", "proxy-authorization", "proxy-connection",
                     "user-agent"):
            self.assertNotIn(gone, names)
        self.assertEqual(r.values("Te"), ["trailers"])
        self.assertEqual(r.values("X-Forwarded-For"), ["10.1.1.1, 127.0.0.1"])
        self.assertEqual(r.get("Authorization"), "Bearer abc")
        self.assertEqual(r.get("Cookie"), "a=b")
        self.assertEqual(r.get("Forwarded"), "for=x")
        self.assertEqual(r.get("Host"), "127.0.0.1:%d" % self.up.port)
        for absent in ("via", "x-forwarded-host", "x-forwarded-proto"):
            self.assertNotIn(absent, names)

        fetch(self.p.port, "GET", "/api", [("User-Agent", "kubectl/v1"), ("Te", "gzip")])
        r = self.up.wait_requests(2)
        self.assertEqual(r.values("X-Forwarded-For"), ["127.0.0.1"])
        self.assertEqual(r.values("User-Agent"), ["kubectl/v1"])
        self.assertNotIn("te", r.names())

    def test_request_bodies_stream_through(self):
        payload = os.urandom(300000)
        a = fetch(self.p.port, "POST", "/api/v1/namespaces", [("Content-Type", "application/octet-stream")],
                  payload)
        self.assertEqual(a.status, 200)
        r = self.up.wait_requests(1)
        self.assertEqual(r.body, payload)

        with Client(self.p.port) as c:
            c.send("PUT", "/api/x", [("Transfer-Encoding", "chunked")],
                   chunk(b"abc") + chunk(b"defgh") + b"0\r\n\r\n")
            self.assertEqual(c.read_body(c.read_head()).status, 200)
        r = self.up.wait_requests(2)
        self.assertEqual(r.body, b"abcdefgh")

    def test_redirect_is_relayed_not_followed(self):
        def respond(req, conn):
            answer(conn, 302, "Found", [("Location", "http://elsewhere.test/x"), ("Set-Cookie", "s=1")])
        self.up.respond = respond
        a = fetch(self.p.port, "GET", "/api/redirect")
        self.assertEqual(a.status, 302)
        self.assertEqual(a.get("Location"), "http://elsewhere.test/x")
        self.assertEqual(a.get("Set-Cookie"), "s=1")
        self.assertEqual(len(self.up.requests), 1)

    def test_answer_hop_by_hop_fields_removed(self):
        def respond(req, conn):
            answer(conn, 200, "OK", [("Connection", "X-Private"), ("X-Private", "1"), ("Keep-Alive", "timeout=1"),
                                     ("X-Public", "2"), ("Upgrade", "h2c")], b"{}")
        self.up.respond = respond
        a = fetch(self.p.port, "GET", "/api")
        names = [n.lower() for n, _ in a.headers]
        self.assertEqual(a.get("X-Public"), "2")
        for gone in ("x-private", "keep-alive", "upgrade"):
            self.assertNotIn(gone, names)

    def test_gzip_added_and_undone_or_passed_through(self):
        plain = json.dumps({"items": ["x" * 50] * 200}).encode()

        def respond(req, conn):
            if "gzip" in ",".join(req.values("Accept-Encoding")):
                answer(conn, 200, "OK", [("Content-Type", "application/json"), ("Content-Encoding", "gzip")],
                       gzip.compress(plain))
            else:
                answer(conn, 200, "OK", [("Content-Type", "application/json")], plain)
        self.up.respond = respond

        a = fetch(self.p.port, "GET", "/api/v1/pods")
        self.assertEqual(self.up.wait_requests(1).values("Accept-Encoding"), ["gzip"])
        self.assertEqual(a.body, plain)
        self.assertIsNone(a.get("Content-Encoding"))
        self.assertIsNone(a.get("Content-Length"))
        self.assertTrue(a.chunked)

        a = fetch(self.p.port, "GET", "/api/v1/pods", [("Accept-Encoding", "gzip")])
        self.assertEqual(a.get("Content-Encoding"), "gzip")
        self.assertEqual(int(a.get("Content-Length")), len(a.body))
        self.assertEqual(gzip.decompress(a.body), plain)

        fetch(self.p.port, "HEAD", "/api/v1/pods")
        self.assertNotIn("accept-encoding", self.up.wait_requests(3).names())
        fetch(self.p.port, "GET", "/api/v1/pods", [("Range", "bytes=0-10")])
        self.assertNotIn("accept-encoding", self.up.wait_requests(4).names())


class Streaming(unittest.TestCase):
    def setUp(self):
        self.up = Upstream()
        self.addCleanup(self.up.close)
        self.p = proxy_for(self, self.up.url)
        self.go = threading.Event()
        self.addCleanup(self.go.set)

    def test_watch_stream_arrives_piece_by_piece(self):
        events = [b'{"type":"ADDED"}\n', b'{"type":"MODIFIED"}\n', b'{"type":"DELETED"}\n']
        steps = [threading.Event() for _ in events]
        for s in steps:
            self.addCleanup(s.set)

        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            for e, step in zip(events, steps):
                step.wait(30)
                conn.sendall(chunk(e))
            conn.sendall(b"0\r\n\r\n")
        self.up.respond = respond

        with Client(self.p.port) as c:
            c.send("GET", "/api/v1/pods?watch=1")
            steps[0].set()
            a = c.read_head()
            self.assertEqual(a.status, 200)
            self.assertTrue(a.chunked)
            got = b""
            for i, e in enumerate(events):
                # Each event arrives before the upstream is allowed to send the next.
                while len(got) < sum(len(x) for x in events[:i + 1]):
                    got += c.read_chunk()
                if i + 1 < len(steps):
                    steps[i + 1].set()
            self.assertEqual(got, b"".join(events))

    def test_client_leaving_a_watch_ends_it_upstream(self):
        upstream_closed = threading.Event()

        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(b'{"type":"ADDED"}\n'))
            try:
                if conn.recv(1) == b"":
                    upstream_closed.set()
            except OSError:
                upstream_closed.set()
            return False
        self.up.respond = respond
        c = Client(self.p.port)
        c.send("GET", "/api/v1/pods?watch=1")
        c.read_head()
        self.assertEqual(c.read_chunk(), b'{"type":"ADDED"}\n')
        c.close()
        self.assertTrue(upstream_closed.wait(20), "the API server connection must be given up")
        self.assertEqual(self.p.stderr(), b"")

    def test_stalled_body_with_length_still_sends_the_head(self):
        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\nhello")
            self.go.wait(30)
            conn.sendall(b"world")
        self.up.respond = respond
        with Client(self.p.port) as c:
            c.send("GET", "/api/v1/slow")
            a = c.read_head()  # before the body completes
            self.assertFalse(self.go.is_set())
            self.assertEqual(a.status, 200)
            self.assertEqual(a.get("Content-Length"), "10")
            self.assertEqual(c.rfile.read(5), b"hello")
            self.go.set()
            self.assertEqual(c.rfile.read(5), b"world")

    def test_event_stream_flushed_at_once(self):
        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 12\r\n\r\n"
                         b"data: 1\n\n")
            self.go.wait(30)
            conn.sendall(b"xyz")
        self.up.respond = respond
        with Client(self.p.port) as c:
            c.send("GET", "/api/events")
            a = c.read_head()
            self.assertEqual(c.rfile.read(9), b"data: 1\n\n")
            self.go.set()
            self.assertEqual(c.rfile.read(3), b"xyz")

    def test_interim_answers_relayed(self):
        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            answer(conn, 200, "OK", [("X-Final", "yes")], b"done")
        self.up.respond = respond
        with Client(self.p.port) as c:
            a = c.exchange("GET", "/api/hints")
            self.assertEqual(a.interims, [(103, [("Link", "</style.css>; rel=preload")])])
            self.assertEqual(a.status, 200)
            self.assertEqual(a.get("X-Final"), "yes")
            self.assertIsNone(a.get("Link"))
            self.assertEqual(a.body, b"done")

    def test_request_body_goes_on_while_the_client_still_sends_it(self):
        first, rest = os.urandom(500), os.urandom(500)
        seen_first = threading.Event()

        def read_to(conn, got, n):
            while len(got) < n:
                more = conn.recv(65536)
                if not more:
                    raise EOFError("the proxy ended the request early")
                got += more
            return got

        # A raw upstream that sees the body as it comes: /early answers 413
        # as soon as the first half is in, without reading the rest.
        def behave(req, conn, got):
            got = read_to(conn, got, len(first))
            seen_first.set()
            if req.target.endswith("/early"):
                answer(conn, 413, "Request Entity Too Large", [("Connection", "close")], b"too large")
                while conn.recv(65536):
                    pass
                return
            answer(conn, 200, "OK", [("Connection", "close")], read_to(conn, got, len(first) + len(rest)))
        up = UpgradeUpstream(behave)
        self.addCleanup(up.close)
        p = proxy_for(self, up.url)

        with Client(p.port) as c:
            c.send("POST", "/api/v1/late", [("Content-Length", "1000")], first)
            self.assertTrue(seen_first.wait(TIMEOUT), "the API server saw nothing while the client held the rest")
            c.sock.sendall(rest)
            a = c.read_body(c.read_head())
            self.assertEqual(a.status, 200)
            self.assertEqual(a.body, first + rest)

        # "Connection: close": the local server then sends the answer without
        # first reading what is left of the body.
        with Client(p.port) as c:
            c.send("POST", "/api/v1/early", [("Content-Length", "1000"), ("Connection", "close")], first)
            a = c.read_body(c.read_head())
            self.assertEqual(a.status, 413)
            self.assertEqual(a.body, b"too large")

    def test_trailers_relayed_in_chunks(self):
        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                         + chunk(b"hello") + b"0\r\nX-Checksum: abc123\r\n\r\n")
        self.up.respond = respond
        a = fetch(self.p.port, "GET", "/api/trailers", [("Te", "trailers")])
        self.assertEqual(self.up.wait_requests(1).values("Te"), ["trailers"])
        self.assertTrue(a.chunked)
        self.assertEqual(a.get("Trailer"), "X-Checksum")
        self.assertEqual(a.body, b"hello")
        self.assertEqual(a.trailers, [("X-Checksum", "abc123")])


class Failures(unittest.TestCase):
    def test_unreachable_api_server(self):
        p = proxy_for(self, "http://127.0.0.1:%d" % closed_port())
        a = fetch(p.port, "GET", "/api/v1")
        self.assertEqual(a.status, 500)
        self.assertEqual(a.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(a.get("X-Content-Type-Options"), "nosniff")
        self.assertTrue(a.body.endswith(b"\n"))
        text = a.body[:-1]
        self.assertIn(b"connection refused", text)
        wait_for(lambda: b"Error while proxying request: " in p.stderr(), what="the error line")
        line = [l for l in p.stderr().split(b"\n") if b"Error while proxying request" in l]
        self.assertEqual(len(line), 1)
        self.assertRegex(line[0], rb"^E\d{4} [\d:.]+ [ \d]{7} [^ ]+:\d+\] Error while proxying request: ")
        self.assertTrue(line[0].endswith(b"Error while proxying request: " + text))

    def test_upstream_reset_mid_body(self):
        up = Upstream()
        self.addCleanup(up.close)

        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(b"first"))
            up.sent.wait(30)
            reset(conn)
            return False
        up.sent = threading.Event()
        self.addCleanup(up.sent.set)
        up.respond = respond
        p = proxy_for(self, up.url)
        with Client(p.port) as c:
            c.send("GET", "/api/v1/pods?watch=1")
            a = c.read_head()
            self.assertEqual(c.read_chunk(), b"first")
            up.sent.set()
            self.assertTrue(c.at_eof(), "the answer must end without its closing chunk")
        wait_for(lambda: b"read error during body copy" in p.stderr(), what="the copy error line")
        lines = [l for l in p.stderr().split(b"\n") if l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*read error during body copy")
        # Later requests are served normally.
        up.respond = lambda req, conn: answer(conn, 200, "OK", [], b"ok")
        self.assertEqual(fetch(p.port, "GET", "/api").body, b"ok")


if __name__ == "__main__":
    unittest.main()
