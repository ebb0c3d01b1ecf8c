"""Credentials toward the API server, through the built binary: an HTTPS
upstream that requires a client certificate signed by the test CA and
records the headers it gets, kubeconfigs with tokens, token files, basic
credentials, impersonation, certificate authorities, server names and client
certificates (inline and from files), start-up failures with their exact
fatal lines, and no secret in any log line or error answer."""

import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from proxy_peers import TIMEOUT, Upstream, answer, closed_port, fetch
from proxyrun import Proxy, clean_env, fatal_message, run

HERE = os.path.dirname(os.path.abspath(__file__))

TOKEN = "tok-e2e-3c0ffee5"
PASSWORD = "pw-e2e-7d15ea5e"
USERNAME = "alice-e2e"
PREFIX = b"failed to initialize proxy"


# ---- certificates, made once per module with the openssl command ----

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Pki:
    """A CA, server certificates signed by it, two client certificates, and a
    second CA with a server certificate of its own (which does not chain to
    the first)."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = self._ca("ca")
        self.other_ca = self._ca("other-ca")
        self.server = self._leaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth")
        self.named = self._leaf("named", "ca", "upstream.test", "DNS:upstream.test", "serverAuth")
        self.foreign = self._leaf("foreign", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth")
        self.client_one = self._leaf("client-one", "ca", "client-one", None, "clientAuth")
        self.client_two = self._leaf("client-two", "ca", "client-two", None, "clientAuth")

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def _ca(self, name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".crt"), "-days", "2",
                "-subj", "/CN=%s" % name, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return name

    def _leaf(self, name, issuer, cn, san, usage):
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".csr"), "-subj", "/CN=%s" % cn)
        ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=%s\n" % usage
        if san:
            ext += "subjectAltName=%s\n" % san
        with open(self.path(name + ".ext"), "w") as f:
            f.write(ext)
        openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(issuer + ".crt"),
                "-CAkey", self.path(issuer + ".key"), "-CAcreateserial", "-days", "2",
                "-extfile", self.path(name + ".ext"), "-out", self.path(name + ".crt"))
        return name


def setUpModule():
    global WORK, PKI
    WORK = tempfile.mkdtemp(prefix="brindlow-cred-")
    try:
        PKI = Pki(WORK)
    except BaseException:
        shutil.rmtree(WORK, ignore_errors=True)
        raise


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def b64(data):
    return base64.b64encode(data).decode()


def server_context(server="server", client_ca="ca", require=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(PKI.path(server + ".crt"), PKI.path(server + ".key"))
    if client_ca:
        ctx.load_verify_locations(PKI.path(client_ca + ".crt"))
        ctx.verify_mode = ssl.CERT_REQUIRED if require else ssl.CERT_OPTIONAL
    return ctx


def peer_name(conn):
    try:
        cert = conn.getpeercert()
    except (AttributeError, ValueError):
        return None
    if not cert:
        return None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Recorder:
    """Answers every request with JSON: the request's headers as received and
    the common name of the connection's client certificate. Requests to
    /hold wait until release() before their answer."""

    def __init__(self):
        self.release_event = threading.Event()

    def __call__(self, req, conn):
        if req.target.startswith("/hold"):
            self.release_event.wait(TIMEOUT)
        body = json.dumps({"headers": req.headers, "client": peer_name(conn), "path": req.target}).encode()
        answer(conn, 200, "OK", [("Content-Type", "application/json")], body)

    def release(self):
        self.release_event.set()


def upstream(tls=True, **kw):
    return Upstream(respond=Recorder(), tls=server_context(**kw) if tls else None)


# ---- kubeconfigs ----

def kubeconfig(server, cluster=None, user=None):
    """A kubeconfig with one context; cluster and user are dicts of extra
    keys (values written as JSON, which YAML reads)."""
    cluster = dict(cluster or {})
    user = dict(user or {})
    doc = {
        "apiVersion": "v1", "kind": "Config", "current-context": "e2e",
        "clusters": [{"name": "c", "cluster": dict(server=server, **cluster)}],
        "users": [{"name": "u", "user": user}],
        "contexts": [{"name": "e2e", "context": {"cluster": "c", "user": "u"}}],
    }
    return json.dumps(doc, indent=1)


def ca_data(name="ca"):
    return {"certificate-authority-data": b64(PKI.read(name + ".crt"))}


def client_data(name="client-one"):
    return {"client-certificate-data": b64(PKI.read(name + ".crt")),
            "client-key-data": b64(PKI.read(name + ".key"))}


class CredentialCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="brindlow-cred-case-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def env_for(self, config, **extra):
        env = clean_env(**extra)
        env["KUBECONFIG"] = self.write("kubeconfig.yaml", config)
        return env

    def start(self, config, **extra):
        p = Proxy(env=self.env_for(config, **extra))
        self.addCleanup(p.__exit__)
        return p

    def start_upstream(self, **kw):
        up = upstream(**kw)
        self.addCleanup(up.close)
        return up

    def https(self, up):
        return "https://127.0.0.1:%d" % up.port

    def seen(self, proxy, target="/api/x", headers=()):
        """The JSON record of the upstream for one request through the proxy."""
        a = fetch(proxy.port, "GET", target, headers=headers)
        self.assertEqual(a.status, 200, a.body)
        return json.loads(a.body)

    @staticmethod
    def values(record, name):
        return [v for n, v in record["headers"] if n.lower() == name.lower()]


class Credentials(CredentialCase):
    def test_bearer_token(self):
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), token=TOKEN)))
        r = self.seen(p)
        self.assertEqual(self.values(r, "Authorization"), ["Bearer " + TOKEN])
        self.assertEqual(r["client"], "client-one")  # the client certificate too

    def test_token_file_is_trimmed(self):
        up = self.start_upstream()
        token_file = self.write("token", TOKEN + "\n\n")
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), tokenFile=token_file)))
        self.assertEqual(self.values(self.seen(p), "Authorization"), ["Bearer " + TOKEN])
        # Read again only after 50 s: a change now is not seen yet.
        self.write("token", "changed")
        self.assertEqual(self.values(self.seen(p), "Authorization"), ["Bearer " + TOKEN])

    def test_token_file_unreadable_from_the_start_sends_the_loaded_content_trimmed(self):
        # The loader reads the file; when it is gone before the first request
        # the content it read stands in, trimmed (not with its line feed).
        up = self.start_upstream()
        token_file = self.write("token", TOKEN + "\n")
        p = Proxy(env=self.env_for(kubeconfig(self.https(up), ca_data(), dict(client_data(), tokenFile=token_file))),
                  wait_address=False)
        self.addCleanup(p.__exit__)
        p.wait_address()
        os.remove(token_file)
        self.assertEqual(self.values(self.seen(p), "Authorization"), ["Bearer " + TOKEN])
        self.assertNotIn(TOKEN.encode(), p.stderr())

    def test_token_file_of_white_space_only_sends_no_authorization_until_it_holds_a_token(self):
        # A file caught empty (a token being rotated) stops neither start-up
        # nor requests; the first read that gives a token is used from then on.
        up = self.start_upstream()
        token_file = self.write("token", " \n\t")
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), tokenFile=token_file)))
        for _ in range(2):
            r = self.seen(p)
            self.assertEqual(self.values(r, "Authorization"), [])
            self.assertEqual(r["client"], "client-one")
        self.write("token", TOKEN + "\n")
        self.assertEqual(self.values(self.seen(p), "Authorization"), ["Bearer " + TOKEN])
        # Cached by the usual rule: a change now is not seen yet.
        self.write("token", "changed")
        self.assertEqual(self.values(self.seen(p), "Authorization"), ["Bearer " + TOKEN])
        self.assertNotIn(b"Unable to rotate token", p.stderr())

    def test_basic(self):
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(),
                                  dict(client_data(), username=USERNAME, password=PASSWORD)))
        expected = "Basic " + b64(("%s:%s" % (USERNAME, PASSWORD)).encode())
        self.assertEqual(self.values(self.seen(p), "Authorization"), [expected])

    def test_password_without_user_name_adds_nothing(self):
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), password=PASSWORD)))
        r = self.seen(p)
        self.assertEqual(self.values(r, "Authorization"), [])
        self.assertEqual(r["client"], "client-one")

    def test_the_clients_own_authorization_is_kept(self):
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), token=TOKEN)))
        r = self.seen(p, headers=[("Authorization", "Bearer the-clients-own")])
        self.assertEqual(self.values(r, "Authorization"), ["Bearer the-clients-own"])
        self.assertEqual(r["client"], "client-one")  # presented in any case
        # An empty one is replaced.
        r = self.seen(p, headers=[("Authorization", "")])
        self.assertEqual(self.values(r, "Authorization"), ["Bearer " + TOKEN])

    def test_impersonation_table(self):
        up = self.start_upstream()
        user = dict(client_data(), token=TOKEN, **{
            "as": "jane", "as-uid": "uid-1", "as-groups": ["devs", "ops"],
            "as-user-extra": {"a/b": ["x", "y"], "reason": ["audit"], "100%": ["z"]}})
        p = self.start(kubeconfig(self.https(up), ca_data(), user))
        cases = [
            ("nothing of the client's own", [],
             {"Impersonate-User": ["jane"], "Impersonate-Uid": ["uid-1"], "Impersonate-Group": ["devs", "ops"],
              "Impersonate-Extra-A%2fb": ["x", "y"], "Impersonate-Extra-Reason": ["audit"],
              "Impersonate-Extra-100%25": ["z"]}),
            ("the client's own user suppresses all", [("Impersonate-User", "bob"), ("Impersonate-Group", "g")],
             {"Impersonate-User": ["bob"], "Impersonate-Uid": [], "Impersonate-Group": ["g"],
              "Impersonate-Extra-A%2fb": [], "Impersonate-Extra-Reason": []}),
            ("an empty user is replaced; the client's lines come first",
             [("Impersonate-User", ""), ("Impersonate-Group", "mine"), ("Impersonate-Extra-Reason", "own"),
              ("Impersonate-Uid", "theirs")],
             {"Impersonate-User": ["jane"], "Impersonate-Uid": ["uid-1"],
              "Impersonate-Group": ["mine", "devs", "ops"], "Impersonate-Extra-Reason": ["own", "audit"]}),
        ]
        for name, sent, want in cases:
            with self.subTest(name):
                r = self.seen(p, headers=sent)
                for header, values in want.items():
                    self.assertEqual(self.values(r, header), values, header)
                # The names travel in their canonical form.
                names = [n for n, _ in r["headers"]]
                self.assertNotIn("Impersonate-Extra-a%2Fb", names)
                self.assertEqual(self.values(r, "Authorization"), ["Bearer " + TOKEN])

    def test_an_http_server_gets_impersonation_but_no_credential(self):
        up = self.start_upstream(tls=False)
        user = dict(client_data(), token=TOKEN, username=None, **{"as": "jane", "as-groups": ["devs"]})
        del user["username"]
        p = self.start(kubeconfig("http://127.0.0.1:%d" % up.port, None, user))
        r = self.seen(p)
        self.assertEqual(self.values(r, "Authorization"), [])
        self.assertEqual(self.values(r, "Impersonate-User"), ["jane"])
        self.assertEqual(self.values(r, "Impersonate-Group"), ["devs"])
        self.assertIsNone(r["client"])

    def test_certificate_authority_data_and_file(self):
        up = self.start_upstream()
        with self.subTest("data"):
            p = self.start(kubeconfig(self.https(up), ca_data(), client_data()))
            self.assertEqual(self.seen(p)["client"], "client-one")
        with self.subTest("file"):
            p = self.start(kubeconfig(self.https(up), {"certificate-authority": PKI.path("ca.crt")}, client_data()))
            self.assertEqual(self.seen(p)["client"], "client-one")
        with self.subTest("malformed certificate block before the real CA"):
            junk = b"-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n"
            p = self.start(kubeconfig(self.https(up), {"certificate-authority-data": b64(junk + PKI.read("ca.crt"))},
                                      client_data()))
            self.assertEqual(self.seen(p)["client"], "client-one")

    def test_tls_server_name(self):
        # The certificate names upstream.test only; the address is 127.0.0.1.
        up = self.start_upstream(server="named")
        p = self.start(kubeconfig(self.https(up), dict(ca_data(), **{"tls-server-name": "upstream.test"}),
                                  client_data()))
        self.assertEqual(self.seen(p)["client"], "client-one")
        without = self.start(kubeconfig(self.https(up), ca_data(), client_data()))
        a = fetch(without.port, "GET", "/api/x")
        self.assertEqual(a.status, 500)
        self.assertEqual(a.body, b"tls: failed to verify certificate: x509: cannot validate certificate for "
                                 b"127.0.0.1 because it doesn't contain any IP SANs\n")

    def test_a_server_certificate_that_does_not_chain_gives_500(self):
        up = self.start_upstream(server="foreign")
        p = self.start(kubeconfig(self.https(up), ca_data(), dict(client_data(), token=TOKEN)))
        a = fetch(p.port, "GET", "/api/x")
        self.assertEqual(a.status, 500)
        self.assertEqual(a.body, b"tls: failed to verify certificate: x509: certificate signed by unknown authority\n")
        self.assertEqual(a.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(up.requests, [])

    def test_no_client_certificate_is_refused_by_the_server(self):
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(), {"token": TOKEN}))
        a = fetch(p.port, "GET", "/api/x")
        self.assertEqual(a.status, 500)  # the server ends the connection
        self.assertEqual(up.requests, [])

    def test_file_backed_certificate_replaced_on_disk(self):
        up = self.start_upstream()
        crt = self.write("client.crt", PKI.read("client-one.crt"))
        key = self.write("client.key", PKI.read("client-one.key"))
        p = self.start(kubeconfig(self.https(up), ca_data(), {"client-certificate": crt, "client-key": key}))
        self.assertEqual(self.seen(p)["client"], "client-one")
        self.assertEqual(up.connections, 1)

        # Half-written files fail handshakes (not the open connection), and the
        # certificate in use stays.
        self.write("client.crt", PKI.read("client-two.crt")[:40])
        self.write("client.key", PKI.read("client-two.key"))
        time.sleep(1.2)
        self.assertEqual(self.seen(p)["client"], "client-one")  # the open connection goes on

        # Complete: the next handshake presents the new pair, and the
        # connection open at that moment (here busy with /hold, a request
        # that the pool may not send again) is closed.
        self.write("client.crt", PKI.read("client-two.crt"))
        time.sleep(1.2)
        held = {}

        def hold():
            held["answer"] = fetch(p.port, "POST", "/hold", body=b"once")

        t = threading.Thread(target=hold)
        t.start()
        up.wait_requests(3)  # /hold sits on the first connection
        r = self.seen(p, "/api/after")  # a new connection and handshake
        self.assertEqual(r["client"], "client-two")
        t.join(TIMEOUT)
        up.respond.release()
        self.assertEqual(held["answer"].status, 500, held["answer"].body)
        self.assertIn(b"use of closed network connection", held["answer"].body)
        self.assertEqual(self.seen(p)["client"], "client-two")
        self.assertEqual(up.connections, 2)

    def test_file_backed_certificate_that_does_not_load_fails_the_request(self):
        up = self.start_upstream()
        crt = self.write("client.crt", b"not a certificate")
        key = self.write("client.key", PKI.read("client-one.key"))
        p = self.start(kubeconfig(self.https(up), ca_data(), {"client-certificate": crt, "client-key": key}))
        a = fetch(p.port, "GET", "/api/x")
        self.assertEqual(a.status, 500)
        self.assertEqual(a.body, b"tls: failed to find any PEM data in certificate input\n")
        # The rotation controller's first check reported the same cause.
        deadline = time.time() + TIMEOUT
        while b"key failed with" not in p.stderr() and time.time() < deadline:
            time.sleep(0.02)
        self.assertIn(b'"Unhandled Error" err="key failed with : tls: failed to find any PEM data in certificate '
                      b'input" logger="UnhandledError"', p.stderr())


class Http2Upstream(CredentialCase):
    """The Node HTTP/2 server, requiring a client certificate of the CA."""

    def test_http2_connections_carry_the_same_credentials(self):
        import test_proxy_http2 as h2
        server = h2.H2Upstream(PKI.path("server.crt"), PKI.path("server.key"), PKI.path("ca.crt"))
        self.addCleanup(server.close)
        user = dict(client_data(), token=TOKEN, **{"as": "jane", "as-groups": ["devs"]})
        p = self.start(kubeconfig("https://127.0.0.1:%d" % server.port, ca_data(), user))
        for i in range(2):
            a = fetch(p.port, "GET", "/echo?t=cred%d" % i)
            self.assertEqual(a.status, 200, a.body)
        records = server.tagged("cred", 2)
        for seen in records:
            self.assertEqual(seen["version"], "2.0")
            self.assertEqual(seen["clientCN"], "client-one")
            self.assertEqual(seen["headers"]["authorization"], "Bearer " + TOKEN)
            self.assertEqual(seen["headers"]["impersonate-user"], "jane")
            self.assertEqual(seen["headers"]["impersonate-group"], "devs")
        self.assertEqual(records[0]["connection"], records[1]["connection"])


class StartUpFailures(CredentialCase):
    def test_fatal_lines(self):
        server = "https://127.0.0.1:%d" % closed_port()
        empty_token = self.write("empty-token", "")
        token_file = self.write("token", TOKEN)
        a_directory = os.path.join(self.dir, "a-directory")
        os.mkdir(a_directory)
        bad_cert = b"-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n"
        cases = [
            ("CA with skip verification", dict(ca_data(), **{"insecure-skip-tls-verify": True}), {},
             b"specifying a root certificates file with the insecure flag is not allowed"),
            ("CA data that is no PEM", {"certificate-authority-data": b64(b"junk")}, {},
             b"unable to load root certificates: unable to parse bytes as PEM block"),
            ("CA data with a broken certificate", {"certificate-authority-data": b64(bad_cert)}, {},
             b"unable to load root certificates: failed to parse certificate: x509: malformed certificate"),
            ("CA data with a key only", {"certificate-authority-data": b64(PKI.read("ca.key"))}, {},
             b"unable to load root certificates: no valid certificate authority data seen"),
            ("CA file that is a directory", {"certificate-authority": a_directory}, {},
             b"read " + a_directory.encode() + b": is a directory"),
            ("client certificate file that is a directory", ca_data(),
             {"client-certificate": a_directory, "client-key": PKI.path("client-one.key")},
             b"read " + a_directory.encode() + b": is a directory"),
            ("certificate data that is no PEM", ca_data(),
             {"client-certificate-data": b64(b"junk"), "client-key-data": b64(PKI.read("client-one.key"))},
             b"tls: failed to find any PEM data in certificate input"),
            ("key of another certificate", ca_data(),
             {"client-certificate-data": b64(PKI.read("client-one.crt")),
              "client-key-data": b64(PKI.read("client-two.key"))},
             b"tls: private key does not match public key"),
            ("key and certificate swapped", ca_data(),
             {"client-certificate-data": b64(PKI.read("client-one.key")),
              "client-key-data": b64(PKI.read("client-one.crt"))},
             b"tls: failed to find certificate PEM data in certificate input, but did find a private key; "
             b"PEM inputs may have been switched"),
            ("user name with a token file", ca_data(), {"username": USERNAME, "tokenFile": token_file},
             b"username/password or bearer token may be set, but not both"),
            ("empty token file", ca_data(), {"tokenFile": empty_token},
             b"read empty token from file \"" + empty_token.encode() + b"\""),
        ]
        for name, cluster, user, message in cases:
            with self.subTest(name):
                r = run(env=self.env_for(kubeconfig(server, cluster, user)), timeout=60)
                self.assertEqual(r.returncode, 255, r.stderr)
                self.assertEqual(fatal_message(r.stderr), PREFIX + message)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)


class NoSecretsInLogsOrAnswers(CredentialCase):
    """Failing runs with every kind of secret configured: nothing of them in
    standard error or in the 500 answers."""

    SECRETS = None

    def secrets(self):
        basic = b64(("%s:%s" % (USERNAME, PASSWORD)).encode()).encode()
        out = [TOKEN.encode(), PASSWORD.encode(), basic]
        for name in ("client-one.key", "client-one.crt", "ca.key"):
            pem = PKI.read(name)
            body = b"".join(l for l in pem.split(b"\n") if l and not l.startswith(b"-----"))
            out += [body[:24], body[-24:], b64(pem).encode()[:24]]
        return out

    def assert_clean(self, *texts):
        for text in texts:
            for secret in self.secrets():
                self.assertNotIn(secret, text)

    def test_failing_requests(self):
        token_file = self.write("token", TOKEN + "\n")
        crt = self.write("client.crt", PKI.read("client-one.crt"))
        key = self.write("client.key", PKI.read("client-one.key"))
        refused = "https://127.0.0.1:%d" % closed_port()
        foreign = self.start_upstream(server="foreign")
        configs = [
            kubeconfig(refused, ca_data(), dict(client_data(), token=TOKEN)),
            kubeconfig(refused, ca_data(), dict(client_data(), username=USERNAME, password=PASSWORD)),
            kubeconfig(self.https(foreign), ca_data(), {"tokenFile": token_file, "client-certificate": crt,
                                                        "client-key": key}),
        ]
        for config in configs:
            p = self.start(config)
            a = fetch(p.port, "GET", "/api/x")
            self.assertEqual(a.status, 500)
            a2 = fetch(p.port, "GET", "/api/y")
            out, _ = p.stop()
            self.assert_clean(a.body, a2.body, p.stderr(), out)
            self.assertIn(b"Error while proxying request", p.stderr())

    def test_failing_handshakes_and_start_ups(self):
        crt = self.write("client.crt", b"-----BEGIN CERTIFICATE-----\nMIIB")
        key = self.write("client.key", PKI.read("client-one.key"))
        up = self.start_upstream()
        p = self.start(kubeconfig(self.https(up), ca_data(), {"client-certificate": crt, "client-key": key,
                                                               "token": TOKEN}))
        a = fetch(p.port, "GET", "/api/x")
        self.assertEqual(a.status, 500)
        out, _ = p.stop()
        self.assert_clean(a.body, p.stderr(), out)
        for user in ({"client-certificate-data": b64(PKI.read("client-one.crt")),
                      "client-key-data": b64(PKI.read("client-two.key")), "token": TOKEN},
                     {"client-certificate-data": b64(PKI.read("client-one.key")),
                      "client-key-data": b64(PKI.read("client-one.crt"))}):
            r = run(env=self.env_for(kubeconfig(self.https(up), ca_data(), user)), timeout=60)
            self.assertEqual(r.returncode, 255)
            self.assert_clean(r.stderr, r.stdout)


if __name__ == "__main__":
    unittest.main()
