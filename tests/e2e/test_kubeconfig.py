"""Loading the kubeconfig, seen from outside: the fatal lines of start-up
failures, hostile kubeconfig files, and the one file that loading may write
(the copy of a legacy ".kubeconfig")."""

import base64
import os
import shutil
import stat
import tempfile
import unittest

from proxy_peers import Upstream, closed_port, fetch, self_signed_tls
from proxyrun import Proxy, address_space_limit, fatal_message, run, sanitized_binary

PREFIX = b"failed to initialize kubeconfig"

VALID = b"""apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: k
  cluster: {server: "http://127.0.0.1:1"}
users:
- name: u
  user: {token: secret}
contexts:
- name: dev
  context: {cluster: k, user: u}
"""


class KubeconfigCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="brindlow-kubeconfig-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        env.update(extra)
        return env

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_fatal(self, env, message, timeout=60):
        r = run(env=env, timeout=timeout)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(fatal_message(r.stderr), PREFIX + message)
        # the fatal line is the only thing on standard error
        self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
        return r


class FatalLines(KubeconfigCase):
    def test_start_up_failures(self):
        a = self.write("a", VALID)
        b = self.write("b", VALID)
        d = os.path.join(self.dir, "adir")
        os.mkdir(d)
        cases = [
            (self.env(KUBECONFIG=self.dir + "/missing"),
             b"stat %s/missing: no such file or directory" % self.dir.encode()),
            (self.env(KUBECONFIG=a + ":" + b),
             b"stat %s:%s: no such file or directory" % (a.encode(), b.encode())),
            (self.env(KUBECONFIG="~/config"), b"stat ~/config: no such file or directory"),
            (self.env(KUBECONFIG=d),
             b'error loading config file "%s": read %s: is a directory' % (d.encode(), d.encode())),
            (self.env(KUBECONFIG=a, KUBECONFIG_CONTEXT="nope"), b'context "nope" does not exist'),
            (self.env(KUBECONFIG_CONTEXT="nope"), b'context "nope" does not exist'),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                self.assert_fatal(env, message)

    def test_validation_failure(self):
        path = self.write("config", VALID.replace(b"current-context: dev", b"current-context: gone")
                          + b"- name: x\n  context: {user: x}\n")
        self.assert_fatal(self.env(KUBECONFIG=path),
                          b"invalid configuration: context was not found for specified context: gone")

    def test_proxy_password_is_not_shown(self):
        path = self.write("config", VALID.replace(
            b'{server: "http://127.0.0.1:1"}',
            b'{server: "http://127.0.0.1:1", proxy-url: "socks4://user:secret@p.test:1080"}'))
        r = self.assert_fatal(self.env(KUBECONFIG=path),
                              b"invalid configuration: invalid 'proxy-url' \"socks4://user:xxxxx@p.test:1080\" "
                              b'for cluster "k": unsupported scheme "socks4", must be http, https, or socks5')
        self.assertNotIn(b"secret", r.stderr)

    def test_valid_kubeconfig_serves(self):
        path = self.write("config", VALID)
        with Proxy(env=self.env(KUBECONFIG=path, KUBECONFIG_CONTEXT="dev")) as p:
            _, status = p.stop()
            self.assertEqual(status, 0)
            self.assertEqual(p.stderr(), b"")


class HostileFiles(KubeconfigCase):
    """Each ends in one clear fatal line and status 255: no crash, no hang."""

    def test_hostile_documents(self):
        laughs = b"a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n"
        for i in range(1, 10):
            laughs += b"a%d: &a%d [%s]\n" % (i, i, b", ".join([b"*a%d" % (i - 1)] * 10))
        cases = [
            ("truncated", VALID[:VALID.index(b"secret") + 3], b"line 9, column 20: unexpected end of the document"),
            ("truncated-entry", VALID[:VALID.index(b"users:") + 12],
             b"line 8, column 3: users[0]: expected a mapping, found a scalar"),
            ("truncated-quote", b'current-context: "dev\n', b"line 2, column 1: unexpected end of the document"),
            ("deep", b"[" * 200000 + b"]" * 200000, b"line 1, column 101: the document nests deeper than 100 levels"),
            ("deep-block", b"".join(b" " * i + b"- \n" for i in range(3000)),
             b"line 101, column 101: the document nests deeper than 100 levels"),
            ("deep-aliases", b"a0: &a0 [x]\n" + b"".join(b"a%d: &a%d [*a%d]\n" % (i, i, i - 1)
                                                         for i in range(1, 100000))
             + b"extensions: [{name: e, extension: *a99999}]\n",
             b"line 100, column 12: the document nests deeper than 100 levels"),
            ("aliases", laughs + b"extensions: [{name: e, extension: *a9}]\n",
             b"the document expands through aliases beyond the size a kubeconfig may have"),
            ("flow-list", b"a: [" + b"1," * 600000 + b"1]\n",
             b'line 1, column 1000004: the document has more than 500000 flow-collection characters '
             b'(",", "[", "]", "{", "}")'),
            ("binary", b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 64,
             b"line 1, column 1: control character U+007F is not allowed"),
            ("nul", b"current-context: dev\x00\n", b"line 1, column 21: control character U+0000 is not allowed"),
            ("latin1-name", b"current-context: caf\xe9\n", b"line 1, column 21: the text is not valid UTF-8"),
            ("wrong-kind", b"apiVersion: v1\nkind: Pod\n",
             b'apiVersion "v1" with kind "Pod" is not a kubeconfig (want apiVersion "v1", kind "Config")'),
            ("duplicate", VALID + b"- name: dev\n  context: {}\n",
             b'line 13, column 3: contexts: duplicate name "dev"'),
        ]
        for name, data, reason in cases:
            with self.subTest(name=name):
                path = self.write(name, data)
                before = os.stat(path)
                self.assert_fatal(self.env(KUBECONFIG=path),
                                  b'error loading config file "%s": %s' % (path.encode(), reason))
                after = os.stat(path)
                self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(os.listdir(self.home), [])

    def test_file_of_100_mib(self):
        path = os.path.join(self.dir, "huge")
        chunk = b"- name: c\n  cluster: {server: https://k.test}\n" * 20000
        with open(path, "wb") as f:
            f.write(b"clusters:\n")
            while f.tell() < 100 << 20:
                f.write(chunk)
        try:
            self.assert_fatal(self.env(KUBECONFIG=path),
                              b'error loading config file "%s": the file is larger than 16 MiB' % path.encode())
        finally:
            os.remove(path)

    def test_names_that_are_not_utf8(self):
        path = self.write("config", VALID)
        env = self.env(KUBECONFIG=path)
        env = {k.encode(): v.encode() for k, v in env.items()}
        env[b"KUBECONFIG_CONTEXT"] = b"caf\xe9"
        self.assert_fatal(env, b'context "caf\\xe9" does not exist')
        env[b"KUBECONFIG"] = self.dir.encode() + b"/caf\xe9"
        self.assert_fatal(env, b"stat %s/caf\xe9: no such file or directory" % self.dir.encode())

    def test_invisible_characters_in_names_are_shown(self):
        # A zero-width space or a bidi override printed raw would make the
        # name in the message look like the one that exists.
        path = self.write("config", VALID)
        cases = [
            ("pr\u200bod", b'context "pr\\u200bod" does not exist'),
            ("dev\u202e", b'context "dev\\u202e" does not exist'),
            ("d\u00a0ev", b'context "d\\u00a0ev" does not exist'),
        ]
        for name, message in cases:
            with self.subTest(name=ascii(name)):
                env = {k.encode(): v.encode() for k, v in self.env(KUBECONFIG=path).items()}
                env[b"KUBECONFIG_CONTEXT"] = name.encode("utf-8")
                self.assert_fatal(env, message)


class EndlessFiles(KubeconfigCase):
    """Files read whole at start-up that never end (/dev/zero): with the
    address space capped, each ends in one fatal line and status 255, not in
    an abort or a process that grows without bound."""

    LIMIT = 256 << 20

    def setUp(self):
        super().setUp()
        if sanitized_binary():
            self.skipTest("a sanitizer cannot run under an address-space limit")

    def test_endless_files_at_start_up(self):
        legacy = os.path.join(self.home, ".kube", ".kubeconfig")
        with_user = VALID.replace(b'"http://127.0.0.1:1"', b'"https://127.0.0.1:1"')
        cases = [
            ("token file", with_user.replace(b"token: secret", b"tokenFile: /dev/zero"), False,
             PREFIX + b"read /dev/zero: the file is larger than 16 MiB"),
            ("legacy kubeconfig", VALID, True,
             PREFIX + b"read %s: the file is larger than 16 MiB" % legacy.encode()),
            # read when the proxy builds its TLS settings: memory runs out
            ("certificate authority",
             with_user.replace(b'server: "https', b'certificate-authority: /dev/zero, server: "https'), False,
             b"failed to initialize proxyout of memory"),
        ]
        for name, config, endless_legacy, message in cases:
            with self.subTest(name=name):
                if endless_legacy:
                    os.makedirs(os.path.dirname(legacy))
                    os.symlink("/dev/zero", legacy)
                try:
                    r = run(env=self.env(KUBECONFIG=self.write("config", config)), timeout=60,
                            preexec_fn=address_space_limit(self.LIMIT))
                finally:
                    shutil.rmtree(os.path.dirname(legacy), ignore_errors=True)
                self.assertEqual(r.returncode, 255, r.stderr)
                self.assertEqual(fatal_message(r.stderr), message)
                self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)


class SharedSettings(KubeconfigCase):
    """Kubeconfigs written the ways YAML allows for sharing settings: with
    each, the token goes to the HTTPS server named in it, verified by its
    certificate authority (or with verification skipped)."""

    def test_settings_shared_through_yaml(self):
        ctx, pem = self_signed_tls()
        up = Upstream(tls=ctx)
        self.addCleanup(up.close)
        server = "https://127.0.0.1:%d" % up.port
        ca = base64.b64encode(pem).decode()
        bundle = base64.b64encode(pem * 13).decode()  # some 9 KB, shared by 600 clusters
        many = "".join("- name: c%d\n  cluster: {server: %s, certificate-authority-data: *ca}\n" % (i, server)
                       for i in range(1, 600))
        context = "contexts:\n- name: e2e\n  context: {cluster: %s, user: u}\ncurrent-context: e2e\n"
        cases = [
            ("merge-key",
             "base: &base {server: %s, certificate-authority-data: %s}\n"
             "creds: &creds\n  token: tok-merge-key\n"
             "clusters:\n- name: c\n  cluster: {<<: *base}\n"
             "users:\n- name: u\n  user:\n    <<: *creds\n" % (server, ca) + context % "c"),
            ("shared-value",
             "clusters:\n- name: c0\n  cluster: {server: %s, certificate-authority-data: &ca %s}\n%s"
             "users:\n- {name: u, user: {token: tok-shared-value}}\n" % (server, bundle, many) + context % "c599"),
            ("tagged-boolean",
             "clusters:\n- name: c\n  cluster: {server: %s, insecure-skip-tls-verify: !!bool \"true\"}\n"
             "users:\n- {name: u, user: {token: tok-tagged-boolean}}\n" % server + context % "c"),
        ]
        # A cluster that lost its server would go to this closed port.
        fallback = "http://127.0.0.1:%d" % closed_port()
        for name, doc in cases:
            with self.subTest(name=name):
                path = self.write(name, doc.encode())
                with Proxy(env=self.env(KUBECONFIG=path, KUBERNETES_MASTER=fallback)) as p:
                    before = len(up.requests)
                    a = fetch(p.port, "GET", "/api/x")
                    self.assertEqual(a.status, 200, a.body)
                    self.assertEqual(up.wait_requests(before + 1).values("Authorization"), ["Bearer tok-" + name])
                    _, status = p.stop()
                    self.assertEqual(status, 0)
                    self.assertEqual(p.stderr(), b"")


class LegacyFile(KubeconfigCase):
    def test_legacy_file_is_copied_with_mode_0600(self):
        kube = os.path.join(self.home, ".kube")
        os.mkdir(kube)
        legacy = os.path.join(kube, ".kubeconfig")
        with open(legacy, "wb") as f:
            f.write(VALID)
        os.chmod(legacy, 0o644)
        other = self.write("other", VALID)
        for env in (self.env(), self.env(KUBECONFIG=other)):
            target = os.path.join(kube, "config")
            with Proxy(env=env) as p:
                p.stop()
            with open(target, "rb") as f:
                self.assertEqual(f.read(), VALID)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
            os.remove(target)

    def test_legacy_directory_fails(self):
        kube = os.path.join(self.home, ".kube")
        os.makedirs(os.path.join(kube, ".kubeconfig"))
        message = b"cannot migrate %s/.kubeconfig to %s/config because it is a directory" % (
            kube.encode(), kube.encode())
        self.assert_fatal(self.env(), message)
        self.assert_fatal(self.env(KUBECONFIG=self.write("other", VALID)), message)


if __name__ == "__main__":
    unittest.main()
