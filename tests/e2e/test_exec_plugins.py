"""Credential plugins through the built binary: real child processes
(a python script written here) answering the exec-credential exchange,
toward an HTTPS upstream."""

import json
import os
import shutil
import signal
import subprocess
import unittest

from authpeers import PluginDir, kubeconfig, write_json
from proxy_peers import (Client, Upstream, all_tasks_waiting, answer, concurrent_results, fetch, proxy_got_end,
                         self_signed_tls, send_held_request, wait_for)
from proxyrun import Proxy, clean_env, fatal_message, run

V1 = "client.authentication.k8s.io/v1"
V1BETA1 = "client.authentication.k8s.io/v1beta1"


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class PluginCase(unittest.TestCase):
    upstream_tls = None

    def setUp(self):
        ctx, self.ca = self_signed_tls(("upstream.test",))
        self.up = Upstream(tls=ctx, respond=self.respond)
        self.addCleanup(self.up.close)
        self.plugin = PluginDir()
        self.addCleanup(self.plugin.close)

    def respond(self, req, conn):
        body = json.dumps({"authorization": req.get("Authorization")}).encode()
        answer(conn, 200, "OK", [("Content-Type", "application/json")], body)

    def exec_entry(self, **extra):
        entry = {"command": self.plugin.script, "args": [self.plugin.config], "apiVersion": V1,
                 "interactiveMode": "Never"}
        entry.update(extra)
        return entry

    def start(self, entry, user_extra=None, cluster_extra=None, env=None, cwd=None):
        """The proxy with a kubeconfig for entry; a None in env removes that
        variable."""
        user = {"exec": entry}
        user.update(user_extra or {})
        doc = kubeconfig("https://127.0.0.1:%d" % self.up.port, user, self.ca, cluster_extra)
        path = write_json(os.path.join(self.plugin.path, "kubeconfig"), doc)
        env = {k: v for k, v in clean_env(KUBECONFIG=path, **(env or {})).items() if v is not None}
        p = Proxy(env=env, stdin=subprocess.DEVNULL, cwd=cwd)
        self.addCleanup(p.__exit__)
        return p

    def get(self, proxy, path="/api", headers=()):
        return fetch(proxy.port, "GET", path, headers)


class Exchange(PluginCase):
    def test_v1_and_v1beta1_answers(self):
        for version in (V1, V1BETA1):
            with self.subTest(version=version):
                self.plugin.behave(apiVersion=version, token="tok-" + version[-7:], show_env=["FROM_ENTRY", "HOME", "KUBERNETES_EXEC_INFO"])
                # Arguments that a shell would act on reach the plugin as they are.
                tricky = ["$(touch pwned)", "; touch pwned2", "a b", "*"]
                entry = self.exec_entry(apiVersion=version, args=[self.plugin.config, *tricky],
                                        env=[{"name": "FROM_ENTRY", "value": "one"},
                                             {"name": "FROM_ENTRY", "value": "two"}],
                                        provideClusterInfo=True, interactiveMode="IfAvailable")
                cluster_extra = {"extensions": [{"name": "client.authentication.k8s.io/exec",
                                                 "extension": {"audience": "k8s"}}]}
                runs = self.plugin.runs()
                p = self.start(entry, cluster_extra=cluster_extra)
                a = self.get(p)
                self.assertEqual(a.status, 200, a.body)
                self.assertEqual(json.loads(a.body)["authorization"], "Bearer tok-" + version[-7:])
                seen = self.plugin.seen(runs + 1)
                self.assertEqual(seen["argv"], [self.plugin.config, *tricky])
                self.assertFalse(os.path.exists(os.path.join(os.getcwd(), "pwned")))
                self.assertEqual(seen["env"]["FROM_ENTRY"], "two")
                self.assertTrue(seen["env"]["HOME"])  # the program's own environment is kept
                info = seen["info"]
                raw_info = seen["env"]["KUBERNETES_EXEC_INFO"]
                self.assertEqual(raw_info.count("\n"), 1)  # one line of JSON and its line feed
                self.assertTrue(raw_info.endswith("\n"))
                self.assertEqual(info["kind"], "ExecCredential")
                self.assertEqual(info["apiVersion"], version)
                self.assertNotIn("status", info)
                self.assertIs(info["spec"]["interactive"], False)
                cluster = info["spec"]["cluster"]
                self.assertEqual(cluster["server"], "https://127.0.0.1:%d" % self.up.port)
                self.assertEqual(cluster["config"], {"audience": "k8s"})
                self.assertIn("certificate-authority-data", cluster)
                # Standard input is the null device; the proxy's listener,
                # client and upstream sockets are not inherited.
                fds = dict((int(k), v) for k, v in seen["fds"])
                self.assertEqual(fds.get(0), "/dev/null")
                self.assertEqual(sorted(fds), [0, 1, 2], fds)
                p.stop()

    def test_bare_command_is_searched_on_path(self):
        self.plugin.behave(apiVersion=V1, token="from-path")
        p = self.start(self.exec_entry(command="plugin.py"),
                       env={"PATH": self.plugin.path + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        a = self.get(p)
        self.assertEqual(json.loads(a.body)["authorization"], "Bearer from-path")

    def test_bare_command_is_never_run_from_a_relative_directory(self):
        # A plugin planted in the working directory, and in a directory below
        # it, is not found through a missing, empty or relative PATH entry.
        planted = os.path.join(self.plugin.path, "sub")
        os.mkdir(planted)
        shutil.copy(self.plugin.script, planted)
        self.plugin.behave(apiVersion=V1, token="planted")
        system = os.environ.get("PATH", "/usr/bin:/bin")
        cases = [("PATH unset", None), ("PATH empty", ""), ("working directory", "."),
                 ("relative directory", "sub"), ("empty entry", ":" + system), ("empty last entry", system + ":")]
        for name, path in cases:
            with self.subTest(name):
                p = self.start(self.exec_entry(command="plugin.py"), env={"PATH": path}, cwd=self.plugin.path)
                a = self.get(p)
                self.assertEqual(a.status, 500, a.body)
                self.assertTrue(a.body.startswith(b"getting credentials: exec: executable plugin.py not found\n\n"),
                                a.body)
                self.assertEqual(self.plugin.runs(), 0)
                p.stop()

    def test_client_authorization_wins_and_runs_nothing(self):
        self.plugin.behave(apiVersion=V1, token="t")
        p = self.start(self.exec_entry())
        a = self.get(p, headers=[("Authorization", "Bearer mine")])
        self.assertEqual(json.loads(a.body)["authorization"], "Bearer mine")
        self.assertEqual(self.plugin.runs(), 0)

    def test_static_credentials_keep_the_plugin_from_running(self):
        self.plugin.behave(apiVersion=V1, token="t")
        p = self.start(self.exec_entry(), user_extra={"token": "static"})
        a = self.get(p)
        self.assertEqual(a.status, 200)
        self.assertEqual(json.loads(a.body)["authorization"], "Bearer static")
        self.assertEqual(self.plugin.runs(), 0)


class Caching(PluginCase):
    def test_runs_by_expiry(self):
        cases = [("no expiry", None, 1), ("expires in an hour", 3600, 1), ("already expired", -60, 3)]
        for name, expires, runs in cases:
            with self.subTest(name):
                before = self.plugin.runs()
                self.plugin.behave(apiVersion=V1, token="t", numbered=True, expires=expires)
                p = self.start(self.exec_entry(args=[self.plugin.config, name]))
                tokens = [json.loads(self.get(p).body)["authorization"] for _ in range(3)]
                self.assertEqual(self.plugin.runs() - before, runs, tokens)
                if runs == 1:
                    self.assertEqual(len(set(tokens)), 1)
                p.stop()

    def test_unauthorized_answer_refreshes_once(self):
        def respond(req, conn):
            status = 401 if req.get("Authorization") == "Bearer t1" else 200
            answer(conn, status, "X", [], req.get("Authorization").encode())
        self.up.respond = respond
        self.plugin.behave(apiVersion=V1, token="t", numbered=True)
        p = self.start(self.exec_entry())
        first = self.get(p)
        self.assertEqual(first.status, 401)  # the answer goes back as it came
        self.assertEqual(self.plugin.runs(), 2)
        second = self.get(p)
        self.assertEqual((second.status, second.body), (200, b"Bearer t2"))
        self.assertEqual(self.plugin.runs(), 2)
        # A refresh that fails is logged; the cached credentials stay.
        self.up.respond = lambda req, conn: answer(conn, 401, "Unauthorized", [], b"no")
        self.plugin.behave(apiVersion=V1, exit=3)
        self.assertEqual(self.get(p).status, 401)
        wait_for(lambda: b"refreshing credentials: exec: executable %s failed with exit code 3" %
                 self.plugin.script.encode() in p.stderr(), what="the refresh failure line")
        self.up.respond = respond
        self.plugin.behave(apiVersion=V1, token="unused", numbered=True)
        third = self.get(p)
        self.assertEqual((third.status, third.body), (200, b"Bearer t2"))
        self.assertEqual(self.plugin.runs(), 3)

    def test_fifty_concurrent_requests_run_the_plugin_once(self):
        self.plugin.behave(apiVersion=V1, token="t", numbered=True, sleep=0.3, expires=3600)
        p = self.start(self.exec_entry())

        def one():
            a = self.get(p)
            return (a.status, json.loads(a.body)["authorization"])
        results = concurrent_results(50, one)
        self.assertEqual(results, [(200, "Bearer t1")] * 50)
        self.assertEqual(self.plugin.runs(), 1)


class Failures(PluginCase):
    def failure(self, proxy):
        a = self.get(proxy)
        self.assertEqual(a.status, 500)
        return a.body.decode()

    def test_failure_texts(self):
        cert, key = b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", b"nope"
        cases = [
            ("exit code", dict(exit=3, stderr="plugin says no\n"), {},
             "getting credentials: exec: executable %s failed with exit code 3\n" % self.plugin.script),
            ("wrong answer version", dict(answerVersion=V1BETA1, token="t"), {},
             "getting credentials: exec plugin is configured to use API version %s, plugin returned version %s\n"
             % (V1, V1BETA1)),
            ("no status", dict(noStatus=True), {}, "getting credentials: exec plugin didn't return a status field\n"),
            ("nothing in status", dict(), {},
             "getting credentials: exec plugin didn't return a token or cert/key pair\n"),
            ("certificate without key", dict(clientCertificateData=cert.decode()), {},
             "getting credentials: exec plugin returned only certificate or key, not both\n"),
            ("not JSON", dict(raw="token: secret-value"), {}, None),
            ("interactive without a terminal", dict(token="t"), {"interactiveMode": "Always"},
             "getting credentials: exec plugin cannot support interactive mode: standard input is not a terminal\n"),
        ]
        for name, behaviour, entry_extra, text in cases:
            with self.subTest(name):
                self.plugin.behave(apiVersion=V1, **behaviour)
                p = self.start(self.exec_entry(**entry_extra))
                body = self.failure(p)
                if text is not None:
                    self.assertEqual(body, text)
                elif name == "not JSON":
                    self.assertTrue(body.startswith("getting credentials: decoding stdout: "), body)
                    self.assertNotIn("secret-value", body)
                    self.assertNotIn(b"secret-value", p.stderr())
                p.stop()
        # A kill by a signal reads as exit code -1.
        self.plugin.behave(apiVersion=V1, hold=True)
        p = self.start(self.exec_entry())
        with Client(p.port) as c:
            c.send("GET", "/api")
            wait_for(lambda: os.path.exists(os.path.join(self.plugin.path, "pid")) and pid_alive(self.plugin.pid()))
            os.kill(self.plugin.pid(), signal.SIGKILL)  # the plugin this test started, by its pid
            a = c.read_body(c.read_head())
        self.assertEqual(a.body.decode(),
                         "getting credentials: exec: executable %s failed with exit code -1\n" % self.plugin.script)

    def test_missing_command_with_install_hint(self):
        hint = "Install it with:\n  brew install kube-login"
        p = self.start(self.exec_entry(command="no-such-plugin-here", installHint=hint),
                       env={"PATH": self.plugin.path})
        bodies = [self.failure(p) for _ in range(11)]
        first = "getting credentials: exec: executable no-such-plugin-here not found"
        for body in bodies[:10]:
            self.assertTrue(body.startswith(first + "\n\n"), body)
            self.assertTrue(body.endswith("\n\n" + hint + "\n"), body)
            self.assertEqual(body.count("\n\n"), 3, body)
        # After ten notices in the hour, the first line alone.
        self.assertEqual(bodies[10], first + "\n")

    def test_invalid_api_version_ends_start_up(self):
        doc = kubeconfig("https://127.0.0.1:%d" % self.up.port, {"exec": self.exec_entry(apiVersion="v2")}, self.ca)
        path = write_json(os.path.join(self.plugin.path, "kubeconfig"), doc)
        r = run(env=clean_env(KUBECONFIG=path))
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(fatal_message(r.stderr), b'failed to initialize proxyexec plugin: invalid apiVersion "v2"')


class Runaways(PluginCase):
    def test_a_run_outlives_the_clients_that_wait_for_it(self):
        self.plugin.behave(apiVersion=V1, hold=True, token="held")
        p = self.start(self.exec_entry())
        first = Client(p.port)
        first.send("GET", "/api")
        wait_for(lambda: os.path.exists(os.path.join(self.plugin.path, "pid")), what="plugin start")
        pid = self.plugin.pid()
        # A second request waits behind the run; its client leaves first.
        second = send_held_request(p)
        second.close()
        wait_for(lambda: p.stderr().count(b"getting credentials: net/http: request canceled") == 1,
                 what="the waiting request to end")
        self.assertTrue(pid_alive(pid))
        # A request that needs no plugin credentials is not held up.
        own = self.get(p, headers=[("Authorization", "Bearer mine")])
        self.assertEqual(json.loads(own.body)["authorization"], "Bearer mine")
        # The client of the running request leaves too: the proxy sees it go,
        # and the run goes on.
        first_port = first.sock.getsockname()[1]
        first.close()
        wait_for(lambda: proxy_got_end(p.port, first_port) and all_tasks_waiting(p.proc.pid),
                 what="the first client's end to reach the proxy")
        self.assertTrue(pid_alive(pid))
        # Its answer goes nowhere; its credentials serve the next request.
        self.plugin.release()
        a = self.get(p)
        self.assertEqual((a.status, json.loads(a.body)["authorization"]), (200, "Bearer held"))
        self.assertEqual(self.plugin.runs(), 1)

    def test_flooding_plugin_is_cut_off(self):
        self.plugin.behave(apiVersion=V1, flood=True)
        p = self.start(self.exec_entry())
        a = self.get(p)
        self.assertEqual(a.status, 500)
        self.assertEqual(a.body.decode(), "getting credentials: exec: executable %s wrote more than 16 MiB to "
                         "standard output\n" % self.plugin.script)
        wait_for(lambda: not pid_alive(self.plugin.pid()), what="the plugin to be stopped")


class ClientCertificates(PluginCase):
    def test_certificate_answer_presented_to_mtls_upstream(self):
        import ssl
        import tlsfixtures
        self.addCleanup(tlsfixtures.cleanup)
        ca_cert, _ = tlsfixtures.self_signed("client-ca", "ec", cn="client-ca")
        cert, key = tlsfixtures.signed("client", "ec", "client-ca", "plugin-user")
        ctx, ca = self_signed_tls(("upstream.test",))
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata=ca_cert.decode())
        seen = []

        def respond(req, conn):
            subject = dict(x[0] for x in conn.getpeercert()["subject"])
            seen.append(subject["commonName"])
            answer(conn, 200, "OK", [], b"ok")
        with Upstream(tls=ctx, respond=respond) as up:
            self.up, self.ca = up, ca
            self.plugin.behave(apiVersion=V1, clientCertificateData=cert.decode(), clientKeyData=key.decode())
            p = self.start(self.exec_entry())
            a = self.get(p)
            self.assertEqual((a.status, a.body), (200, b"ok"))
            self.assertEqual(seen, ["plugin-user"])


if __name__ == "__main__":
    unittest.main()
