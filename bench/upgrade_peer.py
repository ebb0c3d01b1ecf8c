"""Peers for bench/upgrade_tunnel.sh: an upgrade server that answers 101 and
then sends a given number of bytes (or holds the connection), and the client
measurements: one large transfer, and many idle tunnels."""

import socket
import sys
import threading
import time

CHUNK = 1 << 20
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: bench\r\nConnection: Upgrade\r\n\r\n"


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(65536)
        if not more:
            raise EOFError("closed before the head")
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def serve(port_file):
    """Answers 101; "X-Send: N" sends N bytes then closes, else holds."""
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4096)
    with open(port_file, "w") as f:
        f.write(str(lsock.getsockname()[1]))

    def one(conn):
        try:
            head, _ = read_head(conn)
            send = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"x-send":
                    send = int(value)
            conn.sendall(SWITCH)
            if send:
                block = b"\xa5" * CHUNK
                while send > 0:
                    n = min(send, CHUNK)
                    conn.sendall(block[:n] if n < CHUNK else block)
                    send -= n
                conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except (OSError, EOFError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True, name="t").start()


def open_tunnel(port, send=0):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/namespaces/b/pods/p/exec HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Connection: Upgrade\r\nUpgrade: bench\r\nX-Send: %d\r\n\r\n" % send)
    head, rest = read_head(s)
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("no 101 from port %d: %r" % (port, head[:200]))
    return s, len(rest)


def transfer(port, size):
    """Prints MiB/s of one transfer of size bytes from the server."""
    s, got = open_tunnel(port, size)
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    start = time.perf_counter()
    while True:
        n = s.recv_into(view)
        if not n:
            break
        got += n
    elapsed = time.perf_counter() - start
    s.close()
    if got != size:
        raise SystemExit("received %d of %d bytes" % (got, size))
    print("%.0f" % (size / elapsed / (1 << 20)))


def idle(port, count, pid_file_or_pid):
    """Opens count idle tunnels; prints the proxy's resident KiB and thread
    count before and with them open."""
    pid = int(pid_file_or_pid)

    def status():
        fields = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if value.split():
                    fields[name] = value.split()[0]
        return int(fields["VmRSS"]), int(fields["Threads"])

    rss0, threads0 = status()
    socks = [open_tunnel(port)[0] for _ in range(count)]
    time.sleep(1)
    rss1, threads1 = status()
    print(rss0, threads0, rss1, threads1)
    for s in socks:
        s.close()


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "serve":
        serve(sys.argv[2])
    elif what == "transfer":
        transfer(int(sys.argv[2]), int(sys.argv[3]))
    elif what == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
