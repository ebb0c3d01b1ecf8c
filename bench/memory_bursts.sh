#!/usr/bin/env bash
# Resident memory of the proxy through two bursts: 16 tasks sending oversized
# request heads for 10 s, then 3,000 keep-alive connections opened together
# and closed. Prints idle, peak and 10 s after each burst.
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
    socks = []
    for _ in range(3000):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(4096)
    time.sleep(2)
    for s in socks:
        s.close()
EOF2

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
KUBERNETES_MASTER=http://127.0.0.1:1 KUBECONFIG= HOME="$WORK" API_PREFIX=/api/ "$BINARY" >"$WORK/out" 2>/dev/null &
PID=$!; PIDS+=("$PID")
for _ in $(seq 100); do grep -q "starting to serve" "$WORK/out" && break; sleep 0.05; done
PORT=$(sed -n 's/.*starting to serve on 127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/out")
idle=$(rss "$PID")
printf '%-22s %10s %10s %12s\n' burst "idle KiB" "peak KiB" "after 10 s"
for kind in garbage keepalive; do
  python3 "$WORK/burst.py" "$PORT" "$kind" &
  BP=$!
  peak=0
  while kill -0 "$BP" 2>/dev/null; do r=$(rss "$PID"); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.1; done
  wait "$BP"
  sleep 10
  printf '%-22s %10s %10s %12s\n' "$kind" "$idle" "$peak" "$(rss "$PID")"
done
