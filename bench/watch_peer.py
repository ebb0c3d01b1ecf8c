"""Peers for the watch-delivery row of bench/proxy_compare.sh.

  watch_peer.py upstream PORT_FILE
      An upstream on 127.0.0.1 (port written to PORT_FILE) that answers every
      GET with a chunked stream of N events (?n=N, default 1000), one every
      2 ms, each carrying the moment it was written (CLOCK_MONOTONIC, ns).
      Kept-alive connections serve one stream after the other.

  watch_peer.py client HOST:PORT STREAMS EVENTS
      STREAMS watch streams at once, each in its own process, through the
      given address; prints "p50-ms p99-ms events" of the delay between an
      event's writing upstream and its arrival here (the first 100 events of
      each stream left out: they wait for the other streams to start).
"""

import multiprocessing
import os
import re
import socket
import sys
import threading
import time

PERIOD_NS = 2_000_000
WARM_UP = 100  # events of each stream left out of the figures
TS = re.compile(rb'"ts":(\d+)}')


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            target = head.split(b"\r\n", 1)[0].split(b" ")[1]
            m = re.search(rb"[?&]n=(\d+)", target)
            n = int(m.group(1)) if m else 1000
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            start = time.monotonic_ns()
            for i in range(n):
                wait = start + i * PERIOD_NS - time.monotonic_ns()
                if wait > 0:
                    time.sleep(wait / 1e9)
                event = b'{"type":"MODIFIED","object":{"kind":"Pod","n":%d},"ts":%d}\n' % (i, time.monotonic_ns())
                conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
            conn.sendall(b"0\r\n\r\n")
    except OSError:
        return
    finally:
        conn.close()


def upstream(port_file):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(128)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(lsock.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def one_stream(args):
    host, port, events = args
    conn = socket.create_connection((host, port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"GET /api/v1/watch?n=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % events)
    delays = []
    seen = 0
    pending = b""
    while seen < events:
        data = conn.recv(65536)
        now = time.monotonic_ns()
        if not data:
            break
        pending += data
        last = 0
        for m in TS.finditer(pending):
            # The first events wait for the other streams' processes to start.
            if seen >= WARM_UP:
                delays.append(now - int(m.group(1)))
            seen += 1
            last = m.end()
        pending = pending[last:]
    conn.close()
    return delays


def client(address, streams, events):
    host, port = address.rsplit(":", 1)
    with multiprocessing.Pool(streams) as pool:
        results = pool.map(one_stream, [(host, int(port), events)] * streams)
    delays = sorted(d for r in results for d in r)
    if not delays:
        print("0 0 0")
        return
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] / 1e6
    print("%.3f %.3f %d" % (pick(0.50), pick(0.99), len(delays)))


if __name__ == "__main__":
    if sys.argv[1] == "upstream":
        upstream(sys.argv[2])
    else:
        client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
