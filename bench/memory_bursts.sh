#!/usr/bin/env bash
# Resident memory of the proxy through three bursts: 16 tasks sending oversized
# request heads for 10 s; 3,000 keep-alive connections opened together, each
# with one request the proxy answers itself (404), held 2 s and closed; the
# same with one request proxied to an API server (a small Python peer).
# Prints idle, peak and 10 s after each burst, and where the memory of the
# held connections sits (thread stacks, the rest) per connection.
# Usage: bench/memory_bursts.sh [path/to/brindlow-k8s-proxy]
set -euo pipefail
cd "$(dirname "$0")/.."
BINARY=${1:-build/brindlow-k8s-proxy}
source bench/lib.sh

ulimit -n 8192 2>/dev/null || true
cat >"$WORK/burst.py" <<'EOF2'
import socket, sys, threading, time
port, kind = int(sys.argv[1]), sys.argv[2]
if kind == "garbage":
    stop = time.time() + 10
    junk = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (b"X-A: " + b"y" * 1000 + b"\r\n") * 1100
    def run():
        while time.time() < stop:
            try:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(junk)
                s.recv(65536)
                s.close()
            except OSError:
                pass
    ts = [threading.Thread(target=run) for _ in range(16)]
    [t.start() for t in ts]; [t.join() for t in ts]
else:
    pid, n = int(sys.argv[3]), 3000
    target = b"/other" if kind == "keepalive" else b"/api/v1/pods"
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(4096)
    time.sleep(1)
    # Connection stacks are the mappings of 512 KiB and their guard page.
    stacks = other = 0
    size = 0
    for line in open("/proc/%d/smaps" % pid):
        first = line.split()[0]
        if "-" in first and not line.startswith(("Rss", "Pss")) and ":" not in first:
            lo, hi = (int(x, 16) for x in first.split("-"))
            size = (hi - lo) >> 10
        elif line.startswith("Rss:"):
            if size in (512, 516):
                stacks += int(line.split()[1])
            else:
                other += int(line.split()[1])
    print("%d held: stacks %.1f KiB, the rest %.1f KiB per connection (all, idle included)"
          % (n, stacks / n, other / n), file=sys.stderr)
    time.sleep(1)
    for s in socks:
        s.close()
EOF2

cat >"$WORK/api.py" <<'EOF2'
import socket, sys, threading
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", 0))
sock.listen(4096)
print(sock.getsockname()[1], flush=True)
answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"kind\":\"PodList\"}"
def serve(c):
    f = c.makefile("rb")
    try:
        while True:
            line = f.readline()
            if not line:
                return
            while f.readline() not in (b"\r\n", b""):
                pass
            c.sendall(answer)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = sock.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF2

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
python3 "$WORK/api.py" >"$WORK/api.port" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/api.port" ] && break; sleep 0.05; done
KUBERNETES_MASTER=http://127.0.0.1:$(cat "$WORK/api.port") KUBECONFIG= HOME="$WORK" API_PREFIX=/api/ "$BINARY" >"$WORK/out" 2>/dev/null &
PID=$!; PIDS+=("$PID")
for _ in $(seq 100); do grep -q "starting to serve" "$WORK/out" && break; sleep 0.05; done
PORT=$(sed -n 's/.*starting to serve on 127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/out")
idle=$(rss "$PID")
printf '%-22s %10s %10s %12s\n' burst "idle KiB" "peak KiB" "after 10 s"
for kind in garbage keepalive keepalive-api; do
  python3 "$WORK/burst.py" "$PORT" "$kind" "$PID" 2>"$WORK/where" &
  BP=$!
  peak=0
  while kill -0 "$BP" 2>/dev/null; do r=$(rss "$PID"); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.1; done
  wait "$BP"
  sleep 10
  printf '%-22s %10s %10s %12s\n' "$kind" "$idle" "$peak" "$(rss "$PID")"
  [ -s "$WORK/where" ] && sed 's/^/  /' "$WORK/where"
done
