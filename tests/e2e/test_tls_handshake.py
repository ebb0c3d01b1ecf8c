"""What TLS clients meet on the TLS endpoint: versions, suites, groups,
certificate, session tickets, the handshake failures with their alerts and
log lines, and the answer to plain HTTP."""

import socket
import ssl
import unittest

import tlsfixtures as tf

HANDSHAKE_FAILURE = (2, 40)
PROTOCOL_VERSION = (2, 70)
INAPPROPRIATE_FALLBACK = (2, 86)

RSA_SUITES_12 = [0xc030, 0xc014]
ECDSA_SUITES_12 = [0xc02c, 0xc00a]
TLS13 = [0x1301, 0x1302, 0x1303]


def setUpModule():
    global RSA, ECDSA
    RSA = tf.start(*tf.self_signed("rsa", "rsa"))
    ECDSA = tf.start(*tf.self_signed("ec", "ec"))


def tearDownModule():
    for p in (RSA, ECDSA):
        p.stop()
        p.__exit__(None, None, None)
    tf.cleanup()


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "eof"
        data += chunk


class Versions(unittest.TestCase):
    def test_client_order_decides_and_tls12_carries_the_downgrade_marker(self):
        cases = [
            ([0x0304, 0x0303], 0x0304),
            ([0x0303, 0x0304], 0x0303),
            ([tf.GREASE, 0x0303], 0x0303),
            ([0x0305, 0x0304], 0x0304),
            (None, 0x0303),
        ]
        for versions, want in cases:
            with self.subTest(versions=versions):
                f = tf.exchange(RSA.port, tf.client_hello(RSA_SUITES_12 + TLS13, versions=versions))
                self.assertIsNone(f.alert)
                self.assertEqual(f.version, want)
                if want == 0x0303 and versions != [0x0303, 0x0304]:
                    self.assertEqual(f.random[-8:], b"DOWNGRD\x01")

    def test_unsupported_versions_refused_with_their_list(self):
        cases = [
            ([0x0302, 0x0301], 0x0303, "[302 301]"),
            ([tf.GREASE, 0x0302], 0x0303, "[a0a 302]"),
            (None, 0x0302, "[302 301]"),
            (None, 0x0301, "[301]"),
            (None, 0x0300, "[300]"),
        ]
        for versions, legacy, listed in cases:
            with self.subTest(versions=versions, legacy=legacy):
                m = tf.mark(RSA)
                f = tf.exchange(RSA.port, tf.client_hello(RSA_SUITES_12, versions=versions, legacy=legacy))
                self.assertEqual(f.alert, PROTOCOL_VERSION)
                tf.handshake_error_line(RSA, "tls: client offered only unsupported versions: " + listed, m)

    def test_tls11_client_refused_and_next_client_served(self):
        ctx = tf.client_context(minimum=ssl.TLSVersion.TLSv1_1, maximum=ssl.TLSVersion.TLSv1_1,
                                ciphers="DEFAULT:@SECLEVEL=0")
        m = tf.mark(RSA)
        with self.assertRaises(ssl.SSLError) as caught:
            tf.tls_request(RSA.port, ctx)
        self.assertIn("PROTOCOL_VERSION", str(caught.exception).upper())
        line = tf.handshake_error_line(RSA, "tls: client offered only unsupported versions: [302 301]", m)
        self.assertRegex(line, rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from "
                               rb"127\.0\.0\.1:\d+: tls: client offered")
        facts, answer = tf.tls_request(RSA.port, tf.client_context())
        self.assertEqual(facts["version"], "TLSv1.3")
        self.assertTrue(answer.startswith(b"HTTP/1."))


class Tls12Suites(unittest.TestCase):
    def test_server_order_whatever_the_client_order(self):
        all_four = [0xc014, 0xc00a, 0xc030, 0xc02c]
        cases = [
            (RSA, all_four, 0xc030),
            (RSA, [0xc014, 0xc030], 0xc030),
            (RSA, [0xc014, 0xc02f, 0x009c], 0xc014),
            (ECDSA, all_four, 0xc02c),
            (ECDSA, [0xc00a, 0xc02c], 0xc02c),
            (ECDSA, [0xc030, 0xc00a], 0xc00a),
        ]
        for proxy, suites, want in cases:
            with self.subTest(key=proxy is RSA and "rsa" or "ecdsa", suites=[hex(s) for s in suites]):
                f = tf.exchange(proxy.port, tf.client_hello(suites, versions=[0x0303]))
                self.assertIsNone(f.alert)
                self.assertEqual(f.cipher, want)

    def test_python_client_agrees(self):
        cases = [
            (RSA, "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"),
            (ECDSA, "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"),
            (ECDSA, "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES256-SHA"),
        ]
        for proxy, ciphers, want in cases:
            with self.subTest(ciphers=ciphers):
                ctx = tf.client_context(maximum=ssl.TLSVersion.TLSv1_2, ciphers=ciphers)
                facts, answer = tf.tls_request(proxy.port, ctx)
                self.assertEqual((facts["version"], facts["cipher"]), ("TLSv1.2", want))
                self.assertTrue(answer.startswith(b"HTTP/1."))

    def test_no_fitting_suite(self):
        cases = [
            (RSA, [0xc02f], {}),                           # not among the four
            (RSA, ECDSA_SUITES_12, {}),                    # wrong signature kind
            (ECDSA, RSA_SUITES_12, {}),
            (RSA, RSA_SUITES_12, {"groups": None}),        # no ECDHE without named groups
            (RSA, RSA_SUITES_12, {"groups": [0x001e]}),    # X448 only
            (RSA, RSA_SUITES_12, {"point_formats": [1]}),  # no uncompressed points
        ]
        for proxy, suites, extra in cases:
            with self.subTest(suites=[hex(s) for s in suites], extra=extra):
                m = tf.mark(proxy)
                f = tf.exchange(proxy.port, tf.client_hello(suites, versions=[0x0303], **extra))
                self.assertEqual(f.alert, HANDSHAKE_FAILURE)
                tf.handshake_error_line(proxy, "tls: no cipher suite supported by both client and server", m)

    def test_ecdhe_group_is_the_clients_first(self):
        for groups, want in (([0x18, 0x1d], 0x18), ([0x1e, 0x19, 0x17], 0x19), ([0x1d, 0x17], 0x1d)):
            with self.subTest(groups=groups):
                f = tf.exchange(RSA.port, tf.client_hello(RSA_SUITES_12, versions=[0x0303], groups=groups))
                self.assertEqual(f.group, want)

    def test_no_certificate_request_and_no_alpn(self):
        f = tf.exchange(RSA.port, tf.client_hello(RSA_SUITES_12, versions=[0x0303], alpn=[b"h2", b"http/1.1"]))
        self.assertEqual(f.messages, [2, 11, 12, 14])
        self.assertNotIn(16, f.extensions)

    def test_fallback_signal(self):
        m = tf.mark(RSA)
        f = tf.exchange(RSA.port, tf.client_hello(RSA_SUITES_12 + [0x5600], versions=None))
        self.assertEqual(f.alert, INAPPROPRIATE_FALLBACK)
        tf.handshake_error_line(RSA, "tls: client using inappropriate protocol fallback", m)
        # With TLS 1.3 negotiated the signal changes nothing.
        f = tf.exchange(RSA.port, tf.client_hello(TLS13 + [0x5600], versions=[0x0304, 0x0303]))
        self.assertEqual(f.version, 0x0304)


class Tls13(unittest.TestCase):
    def test_suite_order(self):
        aes = tf.aes_gcm_hardware()
        cases = [
            ([0x1303, 0x1301], 0x1303),
            ([0x1301, 0x1303], 0x1301 if aes else 0x1303),
            ([0x1302, 0x1301, 0x1303], 0x1301 if aes else 0x1303),
            ([tf.GREASE, 0x1302, 0x1303], 0x1302 if aes else 0x1303),
            ([0xc014, 0x1301, 0x1303], 0x1303),            # first known code is AES-CBC
            ([0xc02f, 0x1303, 0x1302], 0x1302 if aes else 0x1303),
            ([0x1301], 0x1301),
            ([0x1302], 0x1302),
        ]
        for suites, want in cases:
            with self.subTest(suites=[hex(s) for s in suites]):
                f = tf.exchange(RSA.port, tf.client_hello(suites, versions=[0x0304]))
                self.assertIsNone(f.alert)
                self.assertEqual((f.version, f.cipher), (0x0304, want))

    def test_group_choice_and_hello_retry(self):
        cases = [
            # (groups, key shares, chosen group, retry)
            ([0x17, 0x1d], [0x17, 0x1d], 0x1d, False),  # server order among the shares
            ([0x17, 0x1d], [0x17], 0x17, False),
            ([0x17, 0x1d], [], 0x1d, True),
            ([0x19, 0x18], [], 0x18, True),
            ([0x1e, 0x17], [0x17], 0x17, False),
        ]
        for groups, shares, want, retry in cases:
            with self.subTest(groups=groups, shares=shares):
                f = tf.exchange(RSA.port, tf.client_hello(TLS13, versions=[0x0304], groups=groups, shares=shares))
                self.assertIsNone(f.alert)
                self.assertEqual((f.group, f.hrr), (want, retry))
        # A real client completes the handshake after the retry: its only share is for X448.
        status, out = tf.s_client(RSA.port, "-groups", "X448:P-256", "-ign_eof", stdin=b"GET / HTTP/1.0\r\n\r\n")
        self.assertIn("Server Temp Key: ECDH, prime256v1", out)
        self.assertIn("HTTP/1.", out)

    def test_failures(self):
        cases = [
            (RSA, {"suites": RSA_SUITES_12}, "tls: no cipher suite supported by both client and server"),
            (RSA, {"groups": [0x1e]}, "tls: no key exchanges supported by both client and server"),
            (RSA, {"groups": None}, "tls: no key exchanges supported by both client and server"),
            (RSA, {"sigalgs": [0x0403, 0x0401]},
             "tls: peer doesn't support any of the certificate's signature algorithms"),
            (ECDSA, {"sigalgs": [0x0503, 0x0804]},
             "tls: peer doesn't support any of the certificate's signature algorithms"),
        ]
        for proxy, extra, message in cases:
            with self.subTest(extra=extra):
                args = {"suites": TLS13, "versions": [0x0304]}
                args.update(extra)
                m = tf.mark(proxy)
                f = tf.exchange(proxy.port, tf.client_hello(**args))
                self.assertEqual(f.alert, HANDSHAKE_FAILURE)
                tf.handshake_error_line(proxy, message, m)

    def test_h2_offered_and_not_selected(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = tf.client_context(minimum=version, maximum=version, alpn=["h2", "http/1.1"])
                facts, answer = tf.tls_request(RSA.port, ctx)
                self.assertIsNone(facts["alpn"])
                self.assertTrue(answer.startswith(b"HTTP/1."))

    def test_same_certificate_for_every_server_name(self):
        certs = {tf.tls_request(ECDSA.port, tf.client_context(), server_hostname=name)[0]["cert"]
                 for name in ("localhost", "api.example", None)}
        self.assertEqual(len(certs), 1)


class Sessions(unittest.TestCase):
    def test_one_ticket_of_seven_days(self):
        status, out = tf.s_client(RSA.port, "-ign_eof", stdin=b"GET / HTTP/1.0\r\n\r\n")
        self.assertIn("HTTP/1.", out)
        self.assertEqual(out.count("Post-Handshake New Session Ticket arrived"), 1, out)
        self.assertIn("TLS session ticket lifetime hint: 604800 (seconds)", out)

    def test_resumption(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = tf.client_context(minimum=version, maximum=version)
                first, _ = tf.tls_request(ECDSA.port, ctx)
                self.assertFalse(first["reused"])
                second, answer = tf.tls_request(ECDSA.port, ctx, session=first["session"])
                self.assertTrue(second["reused"])
                self.assertTrue(answer.startswith(b"HTTP/1."))

    def test_renegotiation_refused(self):
        status, out = tf.s_client(RSA.port, "-tls1_2", stdin=b"R\n", timeout=30)
        self.assertIn("RENEGOTIATING", out)
        self.assertIn("no renegotiation", out)


class NotTls(unittest.TestCase):
    ANSWER = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"

    def test_plain_http_gets_the_76_byte_answer(self):
        self.assertEqual(len(self.ANSWER), 76)
        for request in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
                        b"PUT /x HTTP/1.0\r\n\r\n", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"):
            with self.subTest(request=request[:10]):
                m = tf.mark(RSA)
                with socket.create_connection(("127.0.0.1", RSA.port), timeout=20) as s:
                    s.sendall(request)
                    data, end = read_all(s)
                self.assertEqual((data, end), (self.ANSWER, "eof"))
                tf.handshake_error_line(RSA, "client sent an HTTP request to an HTTPS server", m)

    def test_other_bytes_get_nothing(self):
        cases = [b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", b"\x17\x03\x03\x00\x10" + b"x" * 16,
                 b"\x16\x10\x00\x00\x05hello", b"\x16\xff\x01\x00\x05hello"]
        for data in cases:
            with self.subTest(data=data[:8]):
                m = tf.mark(RSA)
                with socket.create_connection(("127.0.0.1", RSA.port), timeout=20) as s:
                    s.sendall(data)
                    got, _ = read_all(s)
                self.assertEqual(got, b"")
                tf.handshake_error_line(RSA, "tls: first record does not look like a TLS handshake", m)

    def test_client_alert_as_first_record_is_named(self):
        # The alert used to be logged as our own "unexpected message".
        cases = [(40, "remote error: tls: handshake failure"),
                 (70, "remote error: tls: protocol version not supported"),
                 (200, "remote error: tls: alert(200)")]
        for alert, text in cases:
            with self.subTest(alert=alert):
                m = tf.mark(RSA)
                with socket.create_connection(("127.0.0.1", RSA.port), timeout=20) as s:
                    s.sendall(bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, alert]))
                    read_all(s)
                tf.handshake_error_line(RSA, text, m)

    def test_sslv2_hello(self):
        m = tf.mark(RSA)
        hello = bytes([0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10]) + bytes(21) + bytes(16)
        with socket.create_connection(("127.0.0.1", RSA.port), timeout=20) as s:
            s.sendall(hello)
            data, _ = read_all(s)
        self.assertEqual(data[:1], b"\x15")
        self.assertEqual(data[5:7], bytes(PROTOCOL_VERSION))
        tf.handshake_error_line(RSA, "tls: unsupported SSLv2 handshake received", m)

    def test_stalled_clients_do_not_block_others(self):
        silent = socket.create_connection(("127.0.0.1", RSA.port), timeout=20)
        partial = socket.create_connection(("127.0.0.1", RSA.port), timeout=20)
        try:
            partial.sendall(b"\x16\x03")
            hello = tf.client_hello(TLS13, versions=[0x0304])
            half = socket.create_connection(("127.0.0.1", RSA.port), timeout=20)
            half.sendall(hello[:len(hello) // 2])
            try:
                facts, answer = tf.tls_request(RSA.port, tf.client_context())
                self.assertTrue(answer.startswith(b"HTTP/1."))
            finally:
                half.close()
        finally:
            silent.close()
            partial.close()


if __name__ == "__main__":
    unittest.main()
