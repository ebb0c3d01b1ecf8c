"""Requests to the API server through a forward proxy (plain HTTP, from the
environment) and through a CONNECT proxy (HTTPS, from the kubeconfig). The
API server is named "upstream.test": the test proxies reach every name at
127.0.0.1, so no name service is involved, and the name is not a loopback
address that would bypass the proxy."""

import os
import unittest

from proxy_peers import TestProxy, Upstream, fetch, self_signed_tls
from proxyrun import Proxy, clean_env


class ThroughProxies(unittest.TestCase):
    def test_forward_proxy_from_the_environment(self):
        with Upstream() as up, TestProxy() as fwd:
            server = "http://upstream.test:%d" % up.port
            with Proxy(env=clean_env(KUBERNETES_MASTER=server, HTTP_PROXY=fwd.url)) as p:
                a = fetch(p.port, "GET", "/api/v1/pods?limit=1")
                self.assertEqual(a.status, 200)
                self.assertEqual(fwd.lines[0][:2], ("GET", server + "/api/v1/pods?limit=1"))
                r = up.wait_requests(1)
                self.assertEqual(r.target, "/api/v1/pods?limit=1")
                self.assertEqual(r.get("Host"), "upstream.test:%d" % up.port)

    def test_loopback_server_bypasses_the_environment_proxy(self):
        with Upstream() as up, TestProxy() as fwd:
            with Proxy(env=clean_env(KUBERNETES_MASTER=up.url, HTTP_PROXY=fwd.url)) as p:
                self.assertEqual(fetch(p.port, "GET", "/api").status, 200)
                self.assertEqual(fwd.lines, [])

    def test_connect_proxy_from_the_kubeconfig(self):
        ctx, _ = self_signed_tls(("upstream.test",))
        with Upstream(tls=ctx) as up, TestProxy() as tunnel:
            home = clean_env()["HOME"]
            path = os.path.join(home, "config")
            with open(path, "w") as f:
                f.write("apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                        "    server: https://upstream.test:%d/base\n"
                        "    insecure-skip-tls-verify: true\n"
                        "    proxy-url: %s\n"
                        "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                        "current-context: x\nusers:\n- name: u\n  user: {}\n" % (up.port, tunnel.url))
            with Proxy(env=clean_env(KUBECONFIG=path)) as p:
                a = fetch(p.port, "GET", "/api/v1/namespaces")
                self.assertEqual(a.status, 200, a.body)
                self.assertEqual(tunnel.lines[0][:2], ("CONNECT", "upstream.test:%d" % up.port))
                self.assertEqual(up.wait_requests(1).target, "/base/api/v1/namespaces")


if __name__ == "__main__":
    unittest.main()
