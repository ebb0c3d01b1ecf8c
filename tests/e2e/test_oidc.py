"""The "oidc" authentication provider through the built binary, with an
identity provider on loopback started here: id-token expiry, discovery, the
refresh-token grant, the write-back into the kubeconfig under its lock
file, and the start-up texts of the provider registry."""

import base64
import json
import os
import stat
import tempfile
import threading
import time
import unittest

from authpeers import IdentityProvider, json_answer, jwt, kubeconfig, write_json
from proxy_peers import (TIMEOUT, Client, Upstream, answer, concurrent_results, fetch, self_signed_tls,
                         send_held_request, wait_for)
from proxyrun import FATAL_RE, Proxy, clean_env, run
from test_proxy_http2 import H2Upstream, make_certificate

SECRET = "client-secret-value"
REFRESH = "refresh-token-value"


class OidcCase(unittest.TestCase):
    def setUp(self):
        ctx, self.ca = self_signed_tls(("upstream.test",))
        self.up = Upstream(tls=ctx, respond=self.respond)
        self.addCleanup(self.up.close)
        tmp = tempfile.TemporaryDirectory(prefix="brindlow-oidc-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.path = os.path.join(self.dir, "config")
        self.new_id = jwt(int(time.time()) + 3600, sub="new")

    def respond(self, req, conn):
        body = json.dumps({"authorization": req.get("Authorization")}).encode()
        answer(conn, 200, "OK", [("Content-Type", "application/json")], body)

    def idp(self, token=None, **kw):
        idp = IdentityProvider(token=token or self.good_answer, **kw)
        self.addCleanup(idp.close)
        return idp

    def good_answer(self, form, headers):
        return json_answer(access_token="access", token_type="Bearer", id_token=self.new_id,
                           refresh_token="refresh-token-new")

    def start(self, idp_url, id_token, refresh=REFRESH, extra=None):
        config = {"idp-issuer-url": idp_url + "/", "client-id": "brindlow client", "client-secret": SECRET,
                  "id-token": id_token}
        if refresh:
            config["refresh-token"] = refresh
        config.update(extra or {})
        user = {"auth-provider": {"name": "oidc", "config": config}}
        write_json(self.path, kubeconfig("https://127.0.0.1:%d" % self.up.port, user, self.ca))
        os.chmod(self.path, 0o640)
        p = Proxy(env=clean_env(KUBECONFIG=self.path))
        self.addCleanup(p.__exit__)
        return p

    def authorization(self, p):
        a = fetch(p.port, "GET", "/api")
        self.assertEqual(a.status, 200, a.body)
        return json.loads(a.body)["authorization"]

    def failure(self, p):
        a = fetch(p.port, "GET", "/api")
        self.assertEqual(a.status, 500, a.body)
        return a.body.decode()

    def assert_no_secrets(self, p, *texts):
        for text in texts:
            for secret in (SECRET, REFRESH):
                self.assertNotIn(secret, text)
        for secret in (SECRET, REFRESH):
            self.assertNotIn(secret.encode(), p.stderr())


class Refresh(OidcCase):
    def test_valid_id_token_is_sent_without_asking(self):
        idp = self.idp()
        current = jwt(int(time.time()) + 3600)
        p = self.start(idp.url, current)
        self.assertEqual(self.authorization(p), "Bearer " + current)
        own = fetch(p.port, "GET", "/api", [("Authorization", "Bearer mine")])
        self.assertEqual(json.loads(own.body)["authorization"], "Bearer mine")
        self.assertEqual((idp.discovery_requests, len(idp.token_requests)), (0, 0))

    def test_late_expiries_need_no_refresh(self):
        # Regression: expiries beyond the clock's nanosecond range (year 2262)
        # overflowed and counted as past.
        idp = self.idp()
        for exp in (9999999999, 1.5e10, 9223372036854775807, 18446744073709551615, 1e300):
            for refresh in (None, REFRESH):
                with self.subTest(exp=exp, refresh=refresh):
                    current = jwt(exp)
                    p = self.start(idp.url, current, refresh=refresh)
                    self.assertEqual(self.authorization(p), "Bearer " + current)
                    self.assertEqual(self.authorization(p), "Bearer " + current)
                    p.stop()
        self.assertEqual((idp.discovery_requests, len(idp.token_requests)), (0, 0))

    def test_expired_id_token_is_refreshed_and_written_back(self):
        idp = self.idp()
        p = self.start(idp.url, jwt(int(time.time()) + 5))  # under the 10 s margin
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertEqual(len(idp.token_requests), 1)
        headers, form = idp.token_requests[0]
        self.assertEqual(form, {"grant_type": "refresh_token", "refresh_token": REFRESH})
        self.assertEqual(headers["content-type"], "application/x-www-form-urlencoded")
        expected = base64.b64encode(("brindlow+client:" + SECRET).encode()).decode()
        self.assertEqual(headers["authorization"], "Basic " + expected)
        # Both tokens are in the file, which keeps its mode; no lock is left.
        with open(self.path) as f:
            text = f.read()
        self.assertIn(self.new_id, text)
        self.assertIn("refresh-token-new", text)
        self.assertNotIn(REFRESH + "\n", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.dir)), ["config"])
        self.assert_no_secrets(p)

    def test_refresh_outlives_the_client_that_started_it(self):
        # Regression: the refresh was cancelled with its request, so a refresh
        # token the provider had already rotated was lost, and the old one
        # was sent again.
        answering = threading.Event()

        def token(form, headers):
            answering.wait(TIMEOUT)
            return self.good_answer(form, headers)
        idp = self.idp(token)
        p = self.start(idp.url, "")
        first = Client(p.port)
        first.send("GET", "/api")
        wait_for(lambda: len(idp.token_requests) == 1, what="the token request")
        # A second request waits for the refresh; only that wait ends with its client.
        second = send_held_request(p)
        first.close()
        second.close()
        wait_for(lambda: b"Error while proxying request: net/http: request canceled" in p.stderr(),
                 what="the waiting request to end")
        answering.set()

        def written():
            with open(self.path) as f:
                return "refresh-token-new" in f.read()
        wait_for(written, what="the new tokens in the kubeconfig")
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertEqual(len(idp.token_requests), 1)

    def test_write_back_keeps_relative_paths_of_other_entries(self):
        # Regression: the write-back made every relative path absolute, so a
        # kubeconfig kept beside its certificates broke once moved.
        idp = self.idp()
        before = os.path.join(self.dir, "before")
        os.mkdir(before)
        write_bytes(before, "ca.crt", self.ca)
        config = {"idp-issuer-url": idp.url, "client-id": "c", "refresh-token": REFRESH}
        doc = kubeconfig("https://127.0.0.1:%d" % self.up.port, {"auth-provider": {"name": "oidc", "config": config}},
                         cluster_extra={"certificate-authority": "ca.crt"})
        doc["clusters"].append({"name": "other", "cluster": {"server": "https://o.test",
                                                            "certificate-authority": "certs/other.crt"}})
        doc["users"].append({"name": "other", "user": {"client-certificate": "certs/client.crt",
                                                      "client-key": "certs/client.key", "tokenFile": "token"}})
        path = write_json(os.path.join(before, "config"), doc)
        p = Proxy(env=clean_env(KUBECONFIG=path))
        self.addCleanup(p.__exit__)
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        p.stop()
        with open(path) as f:
            text = f.read()
        self.assertIn("refresh-token-new", text)
        for name in ("ca.crt", "certs/other.crt", "certs/client.crt", "certs/client.key", "token"):
            self.assertNotIn(os.path.join(before, name), text)
        # Moved elsewhere, the kubeconfig still finds its certificate authority.
        after = os.path.join(self.dir, "after")
        os.rename(before, after)
        p = Proxy(env=clean_env(KUBECONFIG=os.path.join(after, "config")))
        self.addCleanup(p.__exit__)
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertEqual(len(idp.token_requests), 1)

    def test_form_answer_after_basic_authentication_is_refused(self):
        def token(form, headers):
            if "authorization" in headers:
                return json_answer(401, error="invalid_client")
            body = "access_token=a&id_token=%s&token_type=bearer" % self.new_id
            return 200, "application/x-www-form-urlencoded", body.encode()
        idp = self.idp(token)
        p = self.start(idp.url, "")
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertEqual(len(idp.token_requests), 2)
        headers, form = idp.token_requests[1]
        self.assertNotIn("authorization", headers)
        self.assertEqual(form, {"grant_type": "refresh_token", "refresh_token": REFRESH,
                                "client_id": "brindlow client", "client_secret": SECRET})
        with open(self.path) as f:
            text = f.read()
        self.assertIn(self.new_id, text)
        self.assertIn(REFRESH, text)  # the answer had none: the old one stays

    def test_fifty_concurrent_requests_refresh_once(self):
        idp = self.idp(delay=0.3)
        p = self.start(idp.url, jwt(int(time.time()) - 100))

        def one():
            a = fetch(p.port, "GET", "/api")
            return (a.status, json.loads(a.body)["authorization"])
        results = concurrent_results(50, one)
        self.assertEqual(results, [(200, "Bearer " + self.new_id)] * 50)
        self.assertEqual(len(idp.token_requests), 1)


class Failures(OidcCase):
    def test_token_endpoint_failures(self):
        long_body = "x" * 100
        cases = [
            ("error code", json_answer(400, error="invalid_grant", error_description="token is gone",
                                       error_uri="https://idp.test/e"),
             'failed to refresh token: oauth2: "invalid_grant" "token is gone" "https://idp.test/e"\n'),
            ("error without a code", (500, "text/html", b"<h1>broken</h1>"),
             "failed to refresh token: oauth2: cannot fetch token: 500 Internal Server Error\n"
             "Response: <h1>broken</h1>\n"),
            ("error with the server's own reason phrase", (503, "text/html", b"later", "Back Soon"),
             "failed to refresh token: oauth2: cannot fetch token: 503 Back Soon\nResponse: later\n"),
            ("error echoing the request", (502, "text/html", ("got " + REFRESH + " " + SECRET).encode()), None),
            ("no access token", json_answer(id_token="x.y.z"),
             "failed to refresh token: oauth2: server response missing access_token\n"),
            ("not JSON", (200, "application/json", b"{"), None),
            # A number beyond a double's range ended the whole process.
            ("number out of range", (200, "application/json", b'{"access_token":"a","expires_in":1e999}'),
             "failed to refresh token: oauth2: cannot parse json: number out of range\n"),
            ("no id token", json_answer(access_token="a"),
             'token response did not contain an id_token, either the scope "openid" wasn\'t requested upon '
             "login, or the provider doesn't support id_tokens as part of the refresh response\n"),
        ]
        for name, reply, text in cases:
            with self.subTest(name):
                idp = self.idp(lambda form, headers, reply=reply: reply)
                p = self.start(idp.url, "")
                body = self.failure(p)
                if text is not None:
                    self.assertEqual(body, text)
                elif name == "not JSON":
                    self.assertTrue(body.startswith("failed to refresh token: oauth2: cannot parse json: "), body)
                else:
                    self.assertTrue(body.startswith("failed to refresh token: oauth2: cannot fetch token: 502"))
                self.assert_no_secrets(p, body)
                p.stop()

    def test_discovery_failures(self):
        cases = [
            ("404 with a long body", (404, "text/plain", b"n" * 100),
             'oidc: failed to query metadata endpoint 404 Not Found: "%s..."\n' % ("n" * 80)),
            ("the server's own reason phrase", (404, "text/plain", b"gone", "Gone Fishing"),
             'oidc: failed to query metadata endpoint 404 Gone Fishing: "gone"\n'),
            ("no reason phrase", (599, "text/plain", b"odd"), 'oidc: failed to query metadata endpoint 599: "odd"\n'),
            ("not JSON", (200, "application/json", b"<html>"), None),
            ("number out of range", (200, "application/json", b'{"issuer":"x","n":2e00020020}'),
             "oidc: failed to decode provider discovery object: number out of range\n"),
            ("no token endpoint", json_answer(issuer="x"), "oidc: discovery object doesn't contain a token_endpoint\n"),
        ]
        for name, reply, text in cases:
            with self.subTest(name):
                idp = self.idp(discovery=lambda owner, reply=reply: reply)
                p = self.start(idp.url, "")
                body = self.failure(p)
                if text is None:
                    self.assertTrue(body.startswith("oidc: failed to decode provider discovery object: "), body)
                else:
                    self.assertEqual(body, text)
                self.assertEqual(idp.token_requests, [])
                p.stop()

    def test_short_client_secret_leaves_ordinary_words(self):
        # A secret of under 8 bytes is no real secret: redacting it blanked
        # that word out of unrelated text ("[redacted]2: cannot fetch").
        idp = self.idp(lambda form, headers: (500, "text/html", b"oauth token"))
        p = self.start(idp.url, "", extra={"client-secret": "oauth"})
        self.assertEqual(self.failure(p), "failed to refresh token: oauth2: cannot fetch token: "
                                          "500 Internal Server Error\nResponse: oauth token\n")

    def test_unusable_id_tokens(self):
        idp = self.idp()
        cases = [("not a JWT", "abc.def", "ID Token is not a valid JWT\n"),
                 ("no refresh token", "", "No valid id-token, and cannot refresh without refresh-token\n")]
        for name, token, text in cases:
            with self.subTest(name):
                p = self.start(idp.url, token, refresh=REFRESH if name == "not a JWT" else None)
                self.assertEqual(self.failure(p), text)
                self.assertEqual(self.failure(p), text)
                p.stop()
        self.assertEqual((idp.discovery_requests, len(idp.token_requests)), (0, 0))

    def test_existing_lock_file_drops_the_new_tokens(self):
        idp = self.idp()
        p = self.start(idp.url, "")
        with open(self.path, "rb") as f:
            before = f.read()
        open(self.path + ".lock", "w").close()
        for n in (1, 2):
            self.assertEqual(self.failure(p),
                             "could not persist new tokens: open %s.lock: file exists\n" % self.path)
            self.assertEqual(len(idp.token_requests), n)  # not used, so asked again
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertTrue(os.path.exists(self.path + ".lock"))  # not ours to remove
        os.unlink(self.path + ".lock")
        self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
        self.assertFalse(os.path.exists(self.path + ".lock"))


class IdentityProviderTls(OidcCase):
    def test_provider_certificate_authority(self):
        ctx, ca = self_signed_tls(("idp.test",))
        idp = self.idp(tls=ctx)
        for name, extra in [("data", {"idp-certificate-authority-data": base64.b64encode(ca).decode()}),
                            ("file", {"idp-certificate-authority": write_bytes(self.dir, "idp-ca.crt", ca)})]:
            with self.subTest(name):
                p = self.start(idp.url, "", extra=extra)
                self.assertEqual(self.authorization(p), "Bearer " + self.new_id)
                p.stop()
        with self.subTest("untrusted"):
            p = self.start(idp.url, "")
            self.assertIn("x509: certificate signed by unknown authority", self.failure(p))


    def test_http2_provider_gets_the_standard_reason_phrase(self):
        # HTTP/2 carries no reason phrase: the standard one stands in.
        cert, key = make_certificate(self.dir, "idp", ["localhost"])
        idp = H2Upstream(cert, key)
        self.addCleanup(idp.close)
        p = self.start("https://127.0.0.1:%d" % idp.port, "", extra={"idp-certificate-authority": cert})
        self.assertEqual(self.failure(p),
                         'oidc: failed to query metadata endpoint 404 Not Found: "{\\"error\\":\\"not found\\"}"\n')
        [record] = idp.tagged("/.well-known/openid-configuration", 1)
        self.assertEqual(record["version"], "2.0")


def write_bytes(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class StartUp(unittest.TestCase):
    def fatal(self, provider):
        with tempfile.TemporaryDirectory(prefix="brindlow-oidc-") as d:
            doc = kubeconfig("https://127.0.0.1:1", {"auth-provider": provider})
            path = write_json(os.path.join(d, "config"), doc)
            r = run(env=clean_env(KUBECONFIG=path))
        self.assertEqual(r.returncode, 255, r.stderr)
        m = FATAL_RE.match(r.stderr)  # the whole of standard error is one fatal report
        self.assertIsNotNone(m, r.stderr)
        return m.group(1).decode().rstrip("\n")

    def test_start_up_texts(self):
        prefix = "failed to initialize proxy"
        for name in ("azure", "gcp"):
            lines = self.fatal({"name": name}).split("\n")
            self.assertEqual(lines[0], prefix + "The %s auth plugin has been removed." % name)
            self.assertEqual(len(lines), 3)
        self.assertEqual(self.fatal({"name": "keystone"}), prefix + 'no Auth Provider found for name "keystone"')
        self.assertEqual(self.fatal({"name": "oidc", "config": {"client-id": "c"}}),
                         prefix + "Must provide idp-issuer-url")
        self.assertEqual(self.fatal({"name": "oidc", "config": {"idp-issuer-url": "https://i"}}),
                         prefix + "Must provide client-id")
        bad_ca = {"idp-issuer-url": "https://i", "client-id": "c", "idp-certificate-authority-data": "!!"}
        self.assertEqual(self.fatal({"name": "oidc", "config": bad_ca}),
                         prefix + "illegal base64 data at input byte 0")


if __name__ == "__main__":
    unittest.main()
