"""Delivery delay of paced answers of known length through the proxy, with and
without one client that stopped reading. Prints p50/p99/max of the delay
between the upstream writing a piece and a client receiving it.

The stalled client's answer comes in small pieces, so the proxy buffers them
and its 200 ms timer is what flushes them; the client advertises a small
segment size and a small receive buffer, so the proxy's socket toward it
fills after some tens of KiB and that timer flush then waits in send(). The
run checks that a proxy task does wait there before the paced clients start.
"""

import os
import socket
import subprocess
import sys
import threading
import time

BINARY = sys.argv[1]
PACED = int(os.environ.get("PACED_CLIENTS", "20"))
PIECES = int(os.environ.get("PIECES", "40"))
GAP = float(os.environ.get("PIECE_GAP_SECONDS", "0.05"))
STALL_LIMIT = float(os.environ.get("STALL_SECONDS", "60"))
PIECE = 64  # bytes: 8 for the send time, the rest padding
BIG = 256 << 20  # the stalled answer's length: far more than any socket holds
# Under the proxy's write buffer per 200 ms, so that only the timer flushes.
STALL_PIECE, STALL_GAP = 256, 0.02


def upstream(sock):
    def serve(conn):
        f = conn.makefile("rb")
        line = f.readline()
        while f.readline() not in (b"\r\n", b""):
            pass
        if b"/stalled" in line:
            # Small pieces that the answer buffers and its timer flushes,
            # until the client's socket is full and beyond.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
            try:
                for _ in range(BIG // STALL_PIECE):
                    conn.sendall(b"x" * STALL_PIECE)
                    time.sleep(STALL_GAP)
            except OSError:
                pass
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (PIECE * PIECES))
            for _ in range(PIECES):
                stamp = int(time.monotonic() * 1e6).to_bytes(8, "big")
                conn.sendall(stamp + b"." * (PIECE - 8))
                time.sleep(GAP)
        conn.close()
    while True:
        try:
            c, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def paced_client(port, delays):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /paced HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    body = buf.split(b"\r\n\r\n", 1)[1]
    while True:
        while len(body) >= PIECE:
            sent = int.from_bytes(body[:8], "big") / 1e6
            delays.append(time.monotonic() - sent)
            body = body[PIECE:]
        data = s.recv(65536)
        if not data:
            break
        body += data
    s.close()


def tasks_in_send(pid):
    """Tasks of the process that wait for room in a socket's send buffer;
    None when the kernel shows no task's wait (kernel stacks need root)."""
    waiting, seen = 0, False
    for tid in os.listdir("/proc/%d/task" % pid):
        where = ""
        for name in ("wchan", "stack"):
            try:
                with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                    text = f.read()
            except OSError:
                continue
            if text not in ("", "0"):
                seen = True
                where += text
        if "wait_memory" in where:
            waiting += 1
    return waiting if seen else None


def send_queue(port, peer_port):
    """Bytes the proxy's socket toward peer_port holds unacknowledged."""
    for line in open("/proc/net/tcp").readlines()[1:]:
        parts = line.split()
        if int(parts[1].rsplit(":", 1)[1], 16) == port and int(parts[2].rsplit(":", 1)[1], 16) == peer_port:
            return int(parts[4].split(":")[0], 16)
    return 0


def stall(port, pid):
    """A client that asks for the large answer and never reads it; returns
    once the proxy's socket toward it is full and a proxy task waits in send()."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    holder.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    holder.connect(("127.0.0.1", port))
    holder.sendall(b"GET /stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    deadline = time.monotonic() + STALL_LIMIT
    last, steady = -1, 0
    while time.monotonic() < deadline:
        time.sleep(0.2)
        waiting = tasks_in_send(pid)
        queued = send_queue(port, holder.getsockname()[1])
        if waiting:
            print("  stalled client: the proxy's socket holds %d bytes; a task waits in send()" % queued)
            return holder
        steady = steady + 1 if queued == last and queued > 0 else 0
        last = queued
        if waiting is None and steady >= 10:
            # The upstream writes on, the socket takes nothing more: full.
            print("  stalled client: the proxy's socket holds %d bytes, unchanged for 2 s" % queued)
            return holder
    print("  stalled client: no task waited in send() after %.0f s (socket holds %d bytes)"
          % (STALL_LIMIT, send_queue(port, holder.getsockname()[1])))
    return holder


def run(port, pid, stalled):
    holder = stall(port, pid) if stalled else None
    delays = []
    threads = [threading.Thread(target=paced_client, args=(port, delays)) for _ in range(PACED)]
    for t in threads:
        t.start()
        time.sleep(GAP / PACED)
    for t in threads:
        t.join()
    if holder:
        holder.close()
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] * 1000
    return len(delays), pick(0.5), pick(0.99), delays[-1] * 1000


def main():
    up = socket.socket()
    up.bind(("127.0.0.1", 0))
    up.listen(128)
    threading.Thread(target=upstream, args=(up,), daemon=True).start()
    env = {"PATH": os.environ.get("PATH", ""), "HOME": "/nonexistent", "KUBECONFIG": "",
           "KUBERNETES_MASTER": "http://127.0.0.1:%d" % up.getsockname()[1]}
    proxy = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port = None
        for line in proxy.stdout:
            if line.startswith(b"starting to serve on "):
                port = int(line.rsplit(b":", 1)[1])
                break
        print("%-22s %8s %9s %9s %9s" % ("scenario", "pieces", "p50 ms", "p99 ms", "max ms"))
        for stalled in (False, True):
            n, p50, p99, mx = run(port, proxy.pid, stalled)
            print("%-22s %8d %9.1f %9.1f %9.1f" % ("with a stalled client" if stalled else "no stalled client",
                                                  n, p50, p99, mx))
    finally:
        proxy.terminate()
        proxy.wait()
        up.close()


main()
