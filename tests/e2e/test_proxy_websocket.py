"""A WebSocket client and server (RFC 6455, written here on the standard
library) talking through the proxy's tunnel: a 10 MiB message both ways, and
the shape of an exec session in the v5 channel protocol."""

import base64
import hashlib
import json
import os
import socket
import struct
import unittest

from proxy_peers import TIMEOUT, UpgradeUpstream
from proxyrun import Proxy, clean_env

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, CONTINUATION = 0x1, 0x2, 0x8, 0x0


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def masked(data, key):
    n = len(data)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


class Peer:
    """One side of a WebSocket connection over a socket; the client masks."""

    def __init__(self, sock, pending=b"", client=False):
        self.sock = sock
        self.buf = pending
        self.client = client

    def _exactly(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(1 << 20)
            if not more:
                raise EOFError("connection ended inside a frame")
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, opcode, payload, fin=True):
        b0 = (0x80 if fin else 0) | opcode
        m = 0x80 if self.client else 0
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", b0, m | n)
        elif n < 65536:
            head = struct.pack("!BBH", b0, m | 126, n)
        else:
            head = struct.pack("!BBQ", b0, m | 127, n)
        if self.client:
            key = os.urandom(4)
            head += key
            payload = masked(payload, key)
        self.sock.sendall(head + payload)

    def frame(self):
        """(fin, opcode, payload) of the next frame."""
        b0, b1 = self._exactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exactly(8))[0]
        if bool(b1 & 0x80) == self.client:
            raise AssertionError("frames from the client are masked, frames from the server are not")
        key = self._exactly(4) if b1 & 0x80 else None
        payload = self._exactly(n)
        return bool(b0 & 0x80), b0 & 0x0F, masked(payload, key) if key else payload

    def message(self):
        """(opcode, payload) of the next whole message."""
        fin, opcode, payload = self.frame()
        while not fin:
            fin, more_op, more = self.frame()
            assert more_op == CONTINUATION
            payload += more
        return opcode, payload


def server_handshake(req, conn, protocols=()):
    key = req.get("Sec-WebSocket-Key")
    assert req.get("Sec-WebSocket-Version") == "13"
    offered = [p.strip() for v in req.values("Sec-WebSocket-Protocol") for p in v.split(",")]
    head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n" % accept_key(key))
    chosen = next((p for p in protocols if p in offered), None)
    if chosen:
        head += "Sec-WebSocket-Protocol: %s\r\n" % chosen
    conn.sendall(head.encode() + b"\r\n")


def client_handshake(port, target, protocols=()):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n" % (target, port, key))
    if protocols:
        head += "Sec-WebSocket-Protocol: %s\r\n" % ", ".join(protocols)
    sock.sendall(head.encode() + b"\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        more = sock.recv(65536)
        if not more:
            raise EOFError("no answer to the handshake")
        got += more
    head, rest = got.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {n.strip().lower(): v.strip() for n, _, v in (l.partition(":") for l in lines[1:])}
    assert lines[0].startswith("HTTP/1.1 101 "), lines[0]
    assert fields["sec-websocket-accept"] == accept_key(key)
    return Peer(sock, rest, client=True), fields


def echo_server(req, conn, rest):
    server_handshake(req, conn)
    peer = Peer(conn, rest)
    while True:
        opcode, payload = peer.message()
        if opcode == CLOSE:
            peer.send(CLOSE, payload)
            return
        peer.send(opcode, payload)


def exec_server(req, conn, rest):
    """Emulates an exec of "cat" in the v5 channel protocol: stdin comes back
    on stdout, a warning goes to stderr, and closing stdin (channel 255)
    ends the command with its status on channel 3."""
    server_handshake(req, conn, ["v5.channel.k8s.io"])
    peer = Peer(conn, rest)
    while True:
        opcode, payload = peer.message()
        if opcode == CLOSE:
            return
        assert opcode == BINARY
        channel, data = payload[0], payload[1:]
        if channel == 0:
            peer.send(BINARY, b"\x01" + data)
            peer.send(BINARY, b"\x02warning: emulated\n")
        elif channel == 255 and data == b"\x00":
            status = {"metadata": {}, "status": "Success"}
            peer.send(BINARY, b"\x03" + json.dumps(status).encode())
            peer.send(CLOSE, struct.pack("!H", 1000))


class WebSocketThroughTunnel(unittest.TestCase):
    def start(self, behave):
        up = UpgradeUpstream(behave)
        self.addCleanup(up.close)
        p = Proxy(env=clean_env(KUBERNETES_MASTER=up.url))
        self.addCleanup(p.__exit__)
        return up, p

    def test_ten_mebibytes_round_trip_intact(self):
        up, p = self.start(echo_server)
        ws, _ = client_handshake(p.port, "/api/v1/namespaces/default/services/echo/proxy")
        self.addCleanup(ws.sock.close)
        data = os.urandom(10 << 20)
        # One message in three fragments; the server answers in one frame.
        ws.send(BINARY, data[:1000], fin=False)
        ws.send(CONTINUATION, data[1000:5 << 20], fin=False)
        ws.send(CONTINUATION, data[5 << 20:])
        opcode, back = ws.message()
        self.assertEqual(opcode, BINARY)
        self.assertEqual(hashlib.sha256(back).hexdigest(), hashlib.sha256(data).hexdigest())
        ws.send(TEXT, "ünïcode ok".encode())
        self.assertEqual(ws.message(), (TEXT, "ünïcode ok".encode()))
        ws.send(CLOSE, struct.pack("!H", 1000))
        self.assertEqual(ws.message(), (CLOSE, struct.pack("!H", 1000)))
        self.assertEqual(ws.sock.recv(1), b"", "the tunnel ends with the server's end")
        self.assertEqual(p.stderr(), b"")

    def test_exec_session_in_the_v5_channel_protocol(self):
        up, p = self.start(exec_server)
        target = ("/api/v1/namespaces/default/pods/web/exec?command=cat&stdin=true&stdout=true&stderr=true")
        ws, fields = client_handshake(p.port, target, ["v5.channel.k8s.io", "v4.channel.k8s.io"])
        self.addCleanup(ws.sock.close)
        self.assertEqual(fields["sec-websocket-protocol"], "v5.channel.k8s.io")
        self.assertEqual(up.wait_requests(1).target, target)

        ws.send(BINARY, b"\x00hello\n")
        self.assertEqual(ws.message(), (BINARY, b"\x01hello\n"))
        self.assertEqual(ws.message(), (BINARY, b"\x02warning: emulated\n"))
        ws.send(BINARY, b"\xff\x00")  # v5: close stdin
        opcode, status = ws.message()
        self.assertEqual((opcode, status[0]), (BINARY, 3))
        self.assertEqual(json.loads(status[1:]), {"metadata": {}, "status": "Success"})
        self.assertEqual(ws.message(), (CLOSE, struct.pack("!H", 1000)))
        ws.send(CLOSE, struct.pack("!H", 1000))
        self.assertEqual(ws.sock.recv(1), b"")
        self.assertEqual(p.stderr(), b"")


if __name__ == "__main__":
    unittest.main()
