"""Helpers for the TLS endpoint tests: keys and certificates made at test time
with the openssl command, the proxy started with them, waiting for its log
lines, and a hand-made ClientHello for what ordinary clients cannot send."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import warnings

from proxyrun import Proxy, clean_env

_workdir = None
_cache = {}


def workdir():
    global _workdir
    if _workdir is None:
        _workdir = tempfile.mkdtemp(prefix="brindlow-tls-")
    return _workdir


def cleanup():
    global _workdir
    if _workdir:
        shutil.rmtree(_workdir, ignore_errors=True)
        _workdir = None
    _cache.clear()


def openssl(*args, stdin=None):
    r = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def path(name):
    return os.path.join(workdir(), name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


KEY_OPTIONS = {
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
    "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "ec384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "ed25519": ["-algorithm", "ED25519"],
    "ed448": ["-algorithm", "ED448"],
    "x25519": ["-algorithm", "X25519"],
}


def key(name, kind):
    """A PKCS #8 private key file, made once per name."""
    k = "key:" + name
    if k not in _cache:
        openssl("genpkey", *KEY_OPTIONS[kind], "-out", path(name + ".key"))
        _cache[k] = read(name + ".key")
    return _cache[k]


def self_signed(name, kind, cn="localhost"):
    """(certificate PEM, key PEM) of a self-signed certificate."""
    k = "cert:" + name
    if k not in _cache:
        key(name, kind)
        openssl("req", "-x509", "-key", path(name + ".key"), "-subj", "/CN=" + cn, "-days", "2",
                "-out", path(name + ".crt"))
        _cache[k] = read(name + ".crt")
    return _cache[k], _cache["key:" + name]


def signed(name, kind, issuer, cn):
    """A certificate for a new key, signed by the issuer's key."""
    k = "cert:" + name
    if k not in _cache:
        key(name, kind)
        csr = openssl("req", "-new", "-key", path(name + ".key"), "-subj", "/CN=" + cn)
        with open(path(name + ".ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\n")
        _cache[k] = openssl("x509", "-req", "-CA", path(issuer + ".crt"), "-CAkey", path(issuer + ".key"),
                            "-set_serial", str(abs(hash(name)) % 100000 + 2), "-days", "2",
                            "-extfile", path(name + ".ext"), stdin=csr)
        with open(path(name + ".crt"), "wb") as f:
            f.write(_cache[k])
    return _cache[k], _cache["key:" + name]


def expired(name, kind):
    """A self-signed certificate valid only on 1 and 2 January 2000."""
    k = "cert:" + name
    if k not in _cache:
        key(name, kind)
        d = os.path.join(workdir(), name + "-ca")
        os.mkdir(d)
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                    "serial = %s/serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n"
                    % (d, d, d))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("01\n")
        csr = path(name + ".csr")
        openssl("req", "-new", "-key", path(name + ".key"), "-subj", "/CN=expired", "-out", csr)
        openssl("ca", "-batch", "-config", os.path.join(d, "ca.cnf"), "-selfsign", "-keyfile",
                path(name + ".key"), "-in", csr, "-startdate", "20000101000000Z", "-enddate",
                "20000102000000Z", "-notext", "-out", path(name + ".crt"))
        _cache[k] = read(name + ".crt")
    return _cache[k], _cache["key:" + name]


def tls_env(cert, key_pem, **extra):
    return clean_env(PROXY_CERT=cert.decode() if isinstance(cert, bytes) else cert,
                     PROXY_KEY=key_pem.decode() if isinstance(key_pem, bytes) else key_pem, **extra)


def start(cert, key_pem):
    return Proxy(env=tls_env(cert, key_pem))


def mark(proxy):
    """The current length of the proxy's standard error, for since= below."""
    return len(proxy.stderr())


def wait_stderr(proxy, needle, timeout=20, since=0):
    """Waits until the proxy's standard error after offset since holds
    needle; returns that part."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        err = proxy.stderr()[since:]
        if needle in err:
            return err
        time.sleep(0.02)
    raise AssertionError("%r not in stderr: %r" % (needle, proxy.stderr()[since:]))


def handshake_error_line(proxy, text, since):
    """Waits for a handshake error line that ends in text, written after
    offset since; returns the line."""
    needle = b": " + text.encode() + b"\n"
    err = wait_stderr(proxy, needle, since=since)
    for line in err.split(b"\n"):
        if line.endswith(needle[:-1]) and b"http: TLS handshake error from 127.0.0.1:" in line:
            return line
    raise AssertionError("no handshake line for %r in %r" % (text, err))


def client_context(minimum=None, maximum=None, ciphers=None, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 on purpose
        if minimum:
            ctx.minimum_version = minimum
        if maximum:
            ctx.maximum_version = maximum
    if ciphers:
        ctx.set_ciphers(ciphers)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def tls_request(port, ctx, server_hostname=None, session=None):
    """One HTTP/1.1 request over TLS; returns (ssl socket facts, answer bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_hostname, session=session) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLZeroReturnError, ConnectionResetError):
                    break
                if not chunk:
                    break
                data += chunk
            facts = {
                "version": s.version(),
                "cipher": s.cipher()[0],
                "alpn": s.selected_alpn_protocol(),
                "cert": s.getpeercert(binary_form=True),
                "session": s.session,
                "reused": s.session_reused,
            }
            return facts, data


def s_client(port, *args, stdin=b"", timeout=20):
    """Runs openssl s_client; returns (exit status, stdout + stderr text)."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, *args], input=stdin,
                       capture_output=True, timeout=timeout)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


# ---- A hand-made ClientHello, and the server's first flight read back.

GREASE = 0x0a0a
HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")

# The generator point of P-256, a valid public key for a key share.
P256_G = bytes.fromhex(
    "04"
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")

SIGALGS_ALL = [0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0201, 0x0203]


def _u16s(values):
    return b"".join(struct.pack(">H", v) for v in values)


def _ext(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(suites, versions=None, legacy=0x0303, groups=(0x1d, 0x17), shares=(0x1d,),
                 sigalgs=SIGALGS_ALL, point_formats=(0,), psk_modes=(1,), alpn=None):
    """A ClientHello record. versions None: no supported_versions extension;
    groups/sigalgs/point_formats/psk_modes None: that extension left out."""
    exts = b""
    if groups is not None:
        exts += _ext(10, struct.pack(">H", 2 * len(groups)) + _u16s(groups))
    if point_formats is not None:
        exts += _ext(11, bytes([len(point_formats), *point_formats]))
    if sigalgs is not None:
        exts += _ext(13, struct.pack(">H", 2 * len(sigalgs)) + _u16s(sigalgs))
    if alpn:
        names = b"".join(bytes([len(a)]) + a for a in alpn)
        exts += _ext(16, struct.pack(">H", len(names)) + names)
    if versions is not None:
        exts += _ext(43, bytes([2 * len(versions)]) + _u16s(versions))
    if psk_modes is not None:
        exts += _ext(45, bytes([len(psk_modes), *psk_modes]))
    if versions is not None and shares is not None:
        entries = b""
        for g in shares:
            data = os.urandom(32) if g == 0x1d else P256_G
            entries += struct.pack(">HH", g, len(data)) + data
        exts += _ext(51, struct.pack(">H", len(entries)) + entries)
    body = (struct.pack(">H", legacy) + os.urandom(32) + bytes([32]) + os.urandom(32) +
            struct.pack(">H", 2 * len(suites)) + _u16s(suites) + b"\x01\x00" +
            struct.pack(">H", len(exts)) + exts)
    handshake = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


class ServerFlight:
    """What the server sent in clear in answer to a hand-made hello."""

    def __init__(self):
        self.alert = None          # (level, description) when the server sent an alert
        self.version = None        # negotiated version
        self.cipher = None
        self.random = None
        self.hrr = False
        self.group = None          # TLS 1.3 key share group, or TLS 1.2 ECDHE curve
        self.extensions = {}
        self.messages = []         # handshake message types in order
        self.closed = False        # the server closed without an alert


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _parse_server_hello(flight, body):
    legacy, = struct.unpack(">H", body[:2])
    flight.random = body[2:34]
    sid_len = body[34]
    p = 35 + sid_len
    flight.cipher, = struct.unpack(">H", body[p:p + 2])
    p += 3  # suite and compression
    ext_len, = struct.unpack(">H", body[p:p + 2])
    p += 2
    end = p + ext_len
    while p < end:
        kind, n = struct.unpack(">HH", body[p:p + 4])
        flight.extensions[kind] = body[p + 4:p + 4 + n]
        p += 4 + n
    flight.version = legacy
    if 43 in flight.extensions:
        flight.version, = struct.unpack(">H", flight.extensions[43])
    flight.hrr = flight.random == HRR_RANDOM
    if 51 in flight.extensions:
        flight.group, = struct.unpack(">H", flight.extensions[51][:2])


def exchange(port, hello, timeout=20):
    """Sends hello and reads the server's answer up to the end of its first
    flight (TLS 1.3: the ServerHello; TLS 1.2: ServerHelloDone)."""
    flight = ServerFlight()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(hello)
        pending = b""
        while True:
            header = _recv_exact(sock, 5)
            if header is None:
                flight.closed = True
                return flight
            kind, _, length = struct.unpack(">BHH", header)
            payload = _recv_exact(sock, length)
            if payload is None:
                flight.closed = True
                return flight
            if kind == 21:
                flight.alert = (payload[0], payload[1])
                return flight
            if kind != 22:
                return flight
            pending += payload
            while len(pending) >= 4:
                mtype = pending[0]
                mlen = int.from_bytes(pending[1:4], "big")
                if len(pending) < 4 + mlen:
                    break
                body = pending[4:4 + mlen]
                pending = pending[4 + mlen:]
                flight.messages.append(mtype)
                if mtype == 2:
                    _parse_server_hello(flight, body)
                    if flight.version == 0x0304 or flight.hrr:
                        return flight
                elif mtype == 12 and body[0] == 3:
                    flight.group, = struct.unpack(">H", body[1:3])
                elif mtype == 14:
                    return flight


def aes_gcm_hardware():
    """Whether this processor has the instructions the endpoint looks for."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set()
            for line in f:
                if line.startswith("flags"):
                    flags.update(line.split(":", 1)[1].split())
                    break
    except OSError:
        return False
    return {"aes", "pclmulqdq", "ssse3", "sse4_1"} <= flags
