"""Peers for bench/soak.sh: a faulty upstream, and the three loads (plain
requests, watch streams, upgrade tunnels) that classify every answer the
client sees against what it asked the upstream to do.

The client picks the upstream's behaviour through the path, so each answer
can be judged against the fault behind it:
  /api/v1/soak/ok/N         200 with a 1 KiB body
  /api/v1/soak/stall/N      the same after STALL seconds of silence
  /api/v1/soak/reset/N      head and half the body, then a TCP reset
  /api/v1/soak/malformed/N  a head that is no HTTP, then close
  ...?watch=1               a chunked stream, one event every 0.5 s
  Upgrade requests          101, then every byte echoed
"""

import json
import multiprocessing
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

BODY = b"x" * 1024
KINDS = ("ok", "stall", "reset", "malformed")


def read_head(sock, buf):
    """(head bytes, rest) or (None, buf) when the peer closed first."""
    while b"\r\n\r\n" not in buf:
        more = sock.recv(65536)
        if not more:
            return None, buf
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


# ---------------------------------------------------------------- upstream

def upstream(port_file, stats_dir, workers, stall, idle):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4096)
    children = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            upstream_worker(lsock, stats_dir, stall, idle)
            os._exit(0)
        children.append(pid)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(lsock.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        for pid in children:
            try:
                os.waitpid(pid, 0)
            except OSError:
                pass
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    while True:
        time.sleep(3600)


def upstream_worker(lsock, stats_dir, stall, idle):
    counts = {}
    lock = threading.Lock()

    def count(what):
        with lock:
            counts[what] = counts.get(what, 0) + 1

    def dump():
        path = os.path.join(stats_dir, "%d.json" % os.getpid())
        with lock:
            data = json.dumps(counts)
        with open(path + ".tmp", "w") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    def dumper():
        while True:
            time.sleep(0.5)
            dump()

    def on_term(*_):
        dump()
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)
    threading.Thread(target=dumper, daemon=True).start()

    def serve(conn):
        buf = b""
        try:
            while True:
                conn.settimeout(idle)  # idle keep-alive connections are closed
                try:
                    head, buf = read_head(conn, buf)
                except socket.timeout:
                    return
                conn.settimeout(None)
                if head is None:
                    return
                lines = head.split(b"\r\n")
                target = lines[0].split(b" ")[1] if len(lines[0].split(b" ")) > 1 else b"/"
                fields = {}
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    fields[name.strip().lower()] = value.strip()
                length = int(fields.get(b"content-length", b"0") or 0)
                while len(buf) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    buf += more
                buf = buf[length:]
                if b"upgrade" in fields:
                    count("tunnel")
                    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: soak\r\nConnection: Upgrade\r\n\r\n")
                    if buf:
                        conn.sendall(buf)
                    while True:
                        data = conn.recv(65536)
                        if not data:
                            conn.shutdown(socket.SHUT_WR)
                            return
                        conn.sendall(data)
                if b"watch=1" in target:
                    count("watch")
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    n = 0
                    while True:  # until the proxy gives the stream up
                        event = b'{"type":"MODIFIED","object":{"n":%d}}\n' % n
                        conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
                        n += 1
                        time.sleep(0.5)
                kind = target.split(b"/")[4].decode() if target.startswith(b"/api/v1/soak/") else "ok"
                count(kind)
                if kind == "malformed":
                    conn.sendall(b"HTTP/1.1 2x0 Broken\r\nContent-Length: 0\r\n\r\n")
                    return
                if kind == "stall":
                    time.sleep(stall)
                if kind == "reset":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                 % len(BODY) + BODY[: len(BODY) // 2])
                    time.sleep(0.01)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % len(BODY) + BODY)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        try:
            conn, _ = lsock.accept()
        except OSError:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------- answers

class Cut(Exception):
    pass


def read_answer(sock, buf, timeout):
    """(status, body length, close, rest); raises Cut when the connection
    ends or fails inside the answer, socket.timeout when it stalls."""
    sock.settimeout(timeout)
    try:
        head, buf = read_head(sock, buf)
    except socket.timeout:
        raise
    except OSError:
        raise Cut()
    if head is None:
        raise Cut()
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    close = fields.get(b"connection", b"").lower() == b"close"
    try:
        if b"content-length" in fields:
            length = int(fields[b"content-length"])
            while len(buf) < length:
                more = sock.recv(65536)
                if not more:
                    raise Cut()
                buf += more
            return status, length, close, buf[length:]
        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            total = 0
            while True:
                while b"\r\n" not in buf:
                    more = sock.recv(65536)
                    if not more:
                        raise Cut()
                    buf += more
                size_line, buf = buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(buf) < size + 2:
                    more = sock.recv(65536)
                    if not more:
                        raise Cut()
                    buf += more
                if size == 0:
                    while b"\r\n" not in buf[:2] and b"\r\n\r\n" not in buf:
                        more = sock.recv(65536)
                        if not more:
                            raise Cut()
                        buf += more
                    buf = buf[2:] if buf.startswith(b"\r\n") else buf.split(b"\r\n\r\n", 1)[1]
                    return status, total, close, buf
                total += size
                buf = buf[size + 2:]
        raise Cut()  # no framing: the proxy never answers that way
    except socket.timeout:
        raise
    except OSError:
        raise Cut()


# ---------------------------------------------------------------- loads

def requests_worker(port, jobs, timeout, queue):
    """One connection per job list; returns {kind: {outcome: n}}."""
    table = {k: {} for k in KINDS}
    lock = threading.Lock()

    def note(kind, outcome):
        with lock:
            table[kind][outcome] = table[kind].get(outcome, 0) + 1

    def run(job_kinds):
        sock, buf = None, b""
        for i, kind in enumerate(job_kinds):
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port))
                buf = b""
            try:
                sock.sendall(b"GET /api/v1/soak/%s/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (kind.encode(), i))
                status, length, close, buf = read_answer(sock, buf, timeout)
                if status == 200 and length == len(BODY):
                    note(kind, "200")
                elif status == 200:
                    note(kind, "200 short body")
                else:
                    note(kind, str(status))
                if close:
                    sock.close()
                    sock = None
            except socket.timeout:
                note(kind, "no answer in %d s" % timeout)
                sock.close()
                sock = None
            except (Cut, OSError):
                note(kind, "cut short")
                sock.close()
                sock = None
        if sock:
            sock.close()

    threads = [threading.Thread(target=run, args=(j,)) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    queue.put(table)


def load(port, requests, connections, seed, out):
    rnd = random.Random(seed)
    per_conn = [[] for _ in range(connections)]
    for i in range(requests):
        r = rnd.random()
        kind = "reset" if r < 0.01 else "stall" if r < 0.02 else "malformed" if r < 0.021 else "ok"
        per_conn[i % connections].append(kind)
    procs = min(os.cpu_count() or 2, 8, connections)
    queue = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=requests_worker,
                                       args=(port, per_conn[p::procs], 30, queue)) for p in range(procs)]
    start = time.time()
    for w in workers:
        w.start()
    total = {k: {} for k in KINDS}
    for _ in workers:
        part = queue.get()
        for kind, outcomes in part.items():
            for o, n in outcomes.items():
                total[kind][o] = total[kind].get(o, 0) + n
    for w in workers:
        w.join()
    elapsed = time.time() - start
    with open(out, "w") as f:
        json.dump({"table": total, "seconds": elapsed}, f)


def watches(port, count, seconds, out):
    """count watch streams held for seconds; each is judged by whether it
    stayed open and kept delivering events."""
    results = {}
    lock = threading.Lock()
    events = []

    def one():
        outcome, n = "cut short", 0
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(b"GET /api/v1/pods?watch=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head, buf = read_head(sock, b"")
            if head is None:
                raise Cut()
            status = int(head.split(b" ")[1])
            if status != 200:
                outcome = str(status)
            else:
                deadline = time.time() + seconds
                sock.settimeout(1)
                while time.time() < deadline:
                    try:
                        more = sock.recv(65536)
                    except socket.timeout:
                        continue
                    if not more:
                        raise Cut()
                    n += more.count(b'"MODIFIED"')
                outcome = "200 streamed" if n > 0 else "200 without events"
            sock.close()
        except (Cut, OSError):
            pass
        with lock:
            results[outcome] = results.get(outcome, 0) + 1
            events.append(n)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(out, "w") as f:
        json.dump({"table": results, "events": sum(events), "min_events": min(events) if events else 0}, f)


def tunnels(port, count, out):
    """count upgrade tunnels at once, each sending 64 KiB and reading it back."""
    results = {}
    lock = threading.Lock()
    payload = os.urandom(64 << 10)
    barrier = threading.Barrier(count)

    def one():
        outcome = "cut short"
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(b"GET /api/v1/namespaces/soak/pods/p/portforward HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: Upgrade\r\nUpgrade: soak\r\n\r\n")
            head, buf = read_head(sock, b"")
            if head is None:
                raise Cut()
            status = int(head.split(b" ")[1])
            if status != 101:
                outcome = str(status)
            else:
                try:
                    barrier.wait(30)  # all tunnels open together
                except threading.BrokenBarrierError:
                    pass
                # The tunnel ends with either direction, so the client
                # reads the whole echo before it closes.
                sender = threading.Thread(target=sock.sendall, args=(payload,))
                sender.start()
                sock.settimeout(30)
                while len(buf) < len(payload):
                    more = sock.recv(65536)
                    if not more:
                        break
                    buf += more
                sender.join()
                outcome = "101 echoed" if buf == payload else "101 wrong bytes"
            sock.close()
        except (Cut, OSError):
            pass
        with lock:
            results[outcome] = results.get(outcome, 0) + 1

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(out, "w") as f:
        json.dump({"table": results}, f)


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "upstream":
        upstream(args[0], args[1], int(args[2]), float(args[3]), float(args[4]))
    elif what == "load":
        load(int(args[0]), int(args[1]), int(args[2]), int(args[3]), args[4])
    elif what == "watches":
        watches(int(args[0]), int(args[1]), float(args[2]), args[3])
    elif what == "tunnels":
        tunnels(int(args[0]), int(args[1]), args[2])
