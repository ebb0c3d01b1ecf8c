"""Requests a web page can make a browser send (a rebound DNS name in Host,
a foreign web Origin) are refused before they reach the API server; local
clients pass."""

import unittest

from proxy_peers import Client, Upstream, answer, fetch
from proxyrun import Proxy, clean_env

HOSTS = [
    # (Host header or None for none at all, passes)
    ("127.0.0.1", True),
    ("127.0.0.1:%(port)d", True),
    ("localhost", True),
    ("localhost:%(port)d", True),
    ("dashboard.localhost:%(port)d", True),
    ("[::1]:%(port)d", True),
    ("[::1]", True),
    ("", True),
    ("evil.example", False),
    ("evil.example:%(port)d", False),
    ("10.0.0.1", False),
    ("127.0.0.1.evil.example", False),
    ("[2001:db8::1]:%(port)d", False),
]

ORIGINS = [
    (None, True),
    ("http://localhost:3000", True),
    ("null", True),
    ("file://", True),
    ("https://evil.example", False),
]


def upstream_respond(req, conn):
    if "upgrade" in ",".join(req.values("Connection")).lower():
        answer(conn, 101, "Switching Protocols", [("Upgrade", "websocket"), ("Connection", "Upgrade")], length=False)
        return False
    answer(conn, 200, "OK", [("Content-Type", "text/plain")], b"ok")
    return True


class LoopbackFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream(respond=upstream_respond)
        cls.proxy = Proxy(env=clean_env(KUBERNETES_MASTER=cls.up.url, API_PREFIX="/cluster/"))

    @classmethod
    def tearDownClass(cls):
        cls.proxy.__exit__()
        cls.up.close()

    def exchange(self, host, origin, upgrade):
        headers = []
        if origin is not None:
            headers.append(("Origin", origin))
        if upgrade:
            headers += [("Connection", "Upgrade"), ("Upgrade", "websocket")]
        before = len(self.up.requests)
        with Client(self.proxy.port) as c:
            c.send("GET", "/cluster/api/v1/namespaces", headers,
                   host=None if host is None else host % {"port": self.proxy.port})
            a = c.read_head()
            if a.status != 101:
                c.read_body(a)
        return a, len(self.up.requests) - before

    def check(self, host, origin, passes):
        for upgrade in (False, True):
            with self.subTest(host=host, origin=origin, upgrade=upgrade):
                a, seen = self.exchange(host, origin, upgrade)
                if passes:
                    self.assertEqual(a.status, 101 if upgrade else 200, a.body)
                    self.assertEqual(seen, 1)
                else:
                    self.assertEqual(a.status, 403)
                    self.assertEqual(a.get("Content-Type"), "text/plain; charset=utf-8")
                    self.assertTrue(a.body.startswith(b"forbidden: "), a.body)
                    self.assertEqual(seen, 0, "the API server saw a refused request")

    def test_hosts(self):
        for host, passes in HOSTS:
            self.check(host, None, passes)

    def test_origins(self):
        for origin, passes in ORIGINS:
            self.check("127.0.0.1:%(port)d", origin, passes)

    def test_http10_without_host_passes(self):
        with Client(self.proxy.port) as c:
            c.send("GET", "/cluster/api", host=None, version="HTTP/1.0")
            a = c.read_head()
            c.read_body(a)
        self.assertEqual(a.status, 200)

    def test_refusal_text_and_log(self):
        a, _ = self.exchange("evil.example:%(port)d", None, False)
        self.assertEqual(a.body, b'forbidden: host "evil.example" is not a loopback name\n')
        a, _ = self.exchange("localhost", "https://evil.example", False)
        self.assertEqual(a.body, b'forbidden: origin "https://evil.example" is not a loopback origin\n')
        self.assertRegex(self.proxy.stderr(), rb"W\d{4} [^\n]*\] Refused request from 127\.0\.0\.1:\d+: forbidden: host \"evil\.example\" is not a loopback name\n")

    def test_routing_answers_unchanged_for_any_host(self):
        # 404 outside the prefix and the redirects come before the filter.
        for host in ("evil.example", "127.0.0.1"):
            with self.subTest(host=host):
                self.assertEqual(fetch(self.proxy.port, "GET", "/other", host=host).status, 404)
                a = fetch(self.proxy.port, "GET", "/cluster", host=host)
                self.assertEqual((a.status, a.get("Location")), (301, "/cluster/"))
                a = fetch(self.proxy.port, "GET", "/cluster/a/../b", host=host)
                self.assertEqual((a.status, a.get("Location")), (301, "/cluster/b"))


if __name__ == "__main__":
    unittest.main()
