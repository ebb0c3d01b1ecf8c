"""The listener choice and the key-pair parse as the user meets them: which
texts give plain HTTP, which give HTTPS with which certificate, and the fatal
line of every parse failure."""

import base64
import os
import re
import socket
import unittest

import tlsfixtures as tf
from proxyrun import Proxy, clean_env, fatal_message, run


def setUpModule():
    tf.workdir()


def tearDownModule():
    tf.cleanup()


def pem(kind, data):
    body = base64.encodebytes(data).decode()
    return "-----BEGIN %s-----\n%s-----END %s-----\n" % (kind, body, kind)


def der_of(pem_text):
    """DER of every CERTIFICATE block of a PEM text, in order."""
    text = pem_text.decode() if isinstance(pem_text, bytes) else pem_text
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    return [base64.b64decode("".join(line.strip() for line in b.split("\n") if ":" not in line))
            for b in blocks]


def plain_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


class ListenerChoice(unittest.TestCase):
    def test_plain_http_unless_both_texts_are_set(self):
        cert, key = tf.self_signed("rsa", "rsa")
        cases = [
            {"PROXY_CERT": cert.decode()},
            {"PROXY_KEY": key.decode()},
            {"PROXY_CERT": cert.decode(), "PROXY_KEY": ""},
            {"PROXY_CERT": "", "PROXY_KEY": key.decode()},
            {"PROXY_CERT": "", "PROXY_KEY": ""},
        ]
        for extra in cases:
            with self.subTest(sorted(extra)), Proxy(env=clean_env(**extra)) as p:
                self.assertTrue(plain_request(p.port).startswith(b"HTTP/1."))
                _, status = p.stop()
                self.assertEqual(status, 0)
                self.assertNotIn(b"tls", p.stderr().lower())

    def test_both_texts_give_tls_on_ipv4_loopback_only(self):
        cert, key = tf.self_signed("rsa", "rsa")
        with tf.start(cert, key) as p:
            self.assertRegex(p.address, r"^127\.0\.0\.1:[1-9]\d*$")
            facts, answer = tf.tls_request(p.port, tf.client_context())
            self.assertEqual(facts["cert"], der_of(cert)[0])
            self.assertTrue(answer.startswith(b"HTTP/1."))
            with self.assertRaises(OSError):
                socket.create_connection(("::1", p.port), timeout=5).close()
            _, status = p.stop()
            self.assertEqual(status, 0)


class ParseFailures(unittest.TestCase):
    def assertFatal(self, cert, key, message):
        r = run(env=tf.tls_env(cert, key))
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(fatal_message(r.stderr), message.encode())
        self.assertRegex(r.stderr.split(b"\n")[-2], rb"^F\d{4} [\d:.]+ [ \d]{7} main\.cpp:\d+\] ")
        self.assertNotIn(b"starting to serve", r.stdout)

    def test_messages(self):
        cert, key = tf.self_signed("rsa", "rsa")
        ec_cert, ec_key = tf.self_signed("ec", "ec")
        other_rsa = tf.key("rsa-other", "rsa")
        other_ec = tf.key("ec-other", "ec")
        ed_cert, _ = tf.self_signed("ed25519", "ed25519")
        other_ed = tf.key("ed25519-other", "ed25519")
        ed448_cert, _ = tf.self_signed("ed448", "ed448")
        x25519 = tf.key("x25519", "x25519")
        encrypted = tf.openssl("pkey", "-in", tf.path("rsa.key"), "-aes256", "-passout", "pass:secret")
        legacy_encrypted = tf.openssl("rsa", "-in", tf.path("rsa.key"), "-aes256", "-traditional",
                                      "-passout", "pass:secret")
        foo = pem("FOO", b"foo")
        bar = pem("BAR BAZ", b"bar")
        cases = [
            (" ", key, "tls: failed to find any PEM data in certificate input"),
            ("no pem here\n-----BEGIN CERTIFICATE-----\n", key,
             "tls: failed to find any PEM data in certificate input"),
            (key, cert, "tls: failed to find certificate PEM data in certificate input, but did find a "
                        "private key; PEM inputs may have been switched"),
            (pem("EC PRIVATE KEY", b"k"), key, "tls: failed to find certificate PEM data in certificate input, "
                                               "but did find a private key; PEM inputs may have been switched"),
            (foo + bar, key, 'tls: failed to find "CERTIFICATE" PEM block in certificate input after skipping '
                             "PEM blocks of the following types: [FOO BAR BAZ]"),
            (key + ec_key, key, 'tls: failed to find "CERTIFICATE" PEM block in certificate input after '
                                "skipping PEM blocks of the following types: [PRIVATE KEY PRIVATE KEY]"),
            (cert, "x", "tls: failed to find any PEM data in key input"),
            (cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"),
            (cert, cert + ec_cert, 'tls: failed to find PEM block with type ending in "PRIVATE KEY" in key input '
                                   "after skipping PEM blocks of the following types: [CERTIFICATE CERTIFICATE]"),
            (cert, pem("XPRIVATE KEY", b"k"), 'tls: failed to find PEM block with type ending in "PRIVATE KEY" '
                                              "in key input after skipping PEM blocks of the following types: "
                                              "[XPRIVATE KEY]"),
            (pem("CERTIFICATE", b"not a certificate"), key, "x509: malformed certificate"),
            (pem("CERTIFICATE", der_of(cert)[0][:-10]), key, "x509: malformed certificate"),
            (cert, x25519, "tls: found unknown private key type in PKCS#8 wrapping"),
            (cert, pem("RSA PRIVATE KEY", b"garbage"), "tls: failed to parse private key"),
            (cert, encrypted, "tls: failed to parse private key"),
            (cert, legacy_encrypted, "tls: failed to parse private key"),
            (ed448_cert, key, "tls: unknown public key algorithm"),
            (cert, ec_key, "tls: private key type does not match public key type"),
            (ec_cert, key, "tls: private key type does not match public key type"),
            (cert, other_rsa, "tls: private key does not match public key"),
            (ec_cert, other_ec, "tls: private key does not match public key"),
            (ed_cert, other_ed, "tls: private key does not match public key"),
        ]
        for cert_text, key_text, message in cases:
            with self.subTest(message=message, cert=cert_text[:40], key=key_text[:40]):
                self.assertFatal(cert_text, key_text, message)

    def test_bad_bytes_never_crash(self):
        cert, key = tf.self_signed("rsa", "rsa")
        rnd = bytes(b % 255 + 1 for b in os.urandom(4000))  # no NUL: environment strings
        half = cert[:len(cert) // 2]
        no_end = cert.replace(b"-----END CERTIFICATE-----", b"")
        bad_char = cert.replace(b"\n", b"\n!", 3)
        huge = b"A" * 120000
        huge_block = b"-----BEGIN CERTIFICATE-----\n" + b"QUFB\n" * 20000 + b"-----END CERTIFICATE-----\n"
        many_begins = b"-----BEGIN X-----\n" * 6000
        cases = [
            (rnd, key, b"tls: failed to find any PEM data in certificate input"),
            (half, key, b"tls: failed to find any PEM data in certificate input"),
            (no_end, key, b"tls: failed to find any PEM data in certificate input"),
            (bad_char, key, b"tls: failed to find any PEM data in certificate input"),
            (huge, key, b"tls: failed to find any PEM data in certificate input"),
            (huge_block, key, b"x509: malformed certificate"),
            (many_begins, key, b"tls: failed to find any PEM data in certificate input"),
            (cert, rnd, b"tls: failed to find any PEM data in key input"),
            (cert, key[:len(key) // 2], b"tls: failed to find any PEM data in key input"),
            (cert, huge, b"tls: failed to find any PEM data in key input"),
        ]
        for cert_text, key_text, message in cases:
            with self.subTest(message=message, cert=cert_text[:30], key=key_text[:30]):
                env = clean_env()
                env = {k.encode(): v.encode() for k, v in env.items()}
                env[b"PROXY_CERT"] = cert_text
                env[b"PROXY_KEY"] = key_text
                r = run(env=env, timeout=60)
                self.assertEqual(r.returncode, 255, r.stderr[-500:])
                self.assertEqual(fatal_message(r.stderr), message)


class AcceptedInputs(unittest.TestCase):
    """Texts that parse: each is served, presenting the leaf of the text."""

    def test_served(self):
        cert, key = tf.self_signed("rsa", "rsa")
        ec_cert, ec_key = tf.self_signed("ec", "ec")
        ed_cert, ed_key = tf.self_signed("ed25519", "ed25519")
        small_cert, small_key = tf.self_signed("rsa1024", "rsa1024")
        old_cert, old_key = tf.expired("expired", "ec")
        pkcs1 = tf.openssl("pkey", "-in", tf.path("rsa.key"), "-traditional")
        sec1 = tf.openssl("pkey", "-in", tf.path("ec.key"), "-traditional")
        params = tf.openssl("ecparam", "-name", "prime256v1", "-genkey", "-out", tf.path("params.pem"))
        params = tf.read("params.pem")
        self.assertLess(params.index(b"EC PARAMETERS"), params.index(b"EC PRIVATE KEY"))
        params_cert = tf.openssl("req", "-x509", "-key", tf.path("params.pem"), "-subj", "/CN=p", "-days", "1")
        with_headers = cert.replace(b"-----BEGIN CERTIFICATE-----\n",
                                    b"-----BEGIN CERTIFICATE-----\nComment: ignored\nX-Y: z\n\n")
        cases = [
            ("pkcs8 rsa", cert, key),
            ("pkcs1 rsa", cert, pkcs1),
            ("sec1 ec", ec_cert, sec1),
            ("pkcs8 ec", ec_cert, ec_key),
            ("ed25519", ed_cert, ed_key),
            ("1024-bit rsa", small_cert, small_key),
            ("expired", old_cert, old_key),
            ("ec parameters before the key", params_cert, params),
            ("key beside the certificate", key + cert, key),
            ("text around the blocks", b"leading words\n" + cert + b"trailing", b"# key\n" + key + b"tail"),
            ("headers in a block", with_headers, key),
            ("blocks behind the key are not read", cert, key + b"-----BEGIN CERTIFICATE-----\n!!\n"
                                                          b"-----END CERTIFICATE-----\n"),
        ]
        for name, cert_text, key_text in cases:
            with self.subTest(name), tf.start(cert_text, key_text) as p:
                facts, answer = tf.tls_request(p.port, tf.client_context())
                self.assertEqual(facts["cert"], der_of(cert_text)[0])
                self.assertTrue(answer.startswith(b"HTTP/1."))
                p.stop()

    def test_three_certificate_chain_presented_in_order(self):
        tf.self_signed("root", "ec", cn="root")
        tf.signed("inter", "ec", "root", "intermediate")
        leaf, leaf_key = tf.signed("leaf", "ec", "inter", "leaf")
        root = tf.read("root.crt")
        inter = tf.read("inter.crt")
        # Deliberately not in issuing order after the leaf: the text's order is what is sent.
        chain = leaf + root + inter
        with tf.start(chain, leaf_key) as p:
            status, out = tf.s_client(p.port, "-showcerts", stdin=b"")
            self.assertEqual(der_of(out), der_of(chain))
            self.assertEqual(len(der_of(chain)), 3)
            for name in ("localhost", "other.example", None):
                facts, _ = tf.tls_request(p.port, tf.client_context(), server_hostname=name)
                self.assertEqual(facts["cert"], der_of(leaf)[0])
            p.stop()


if __name__ == "__main__":
    unittest.main()
