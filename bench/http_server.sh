#!/usr/bin/env bash
# Requests per second of a fixed 1 KiB answer with keep-alive over 32
# connections (wrk), for the program's HTTP server and for nginx serving the
# same bytes from a file, in the same run; then the resident memory per idle
# keep-alive connection of the program's server with 1,000 of them open.
# Usage: bench/http_server.sh [path/to/brindlow-k8s-proxy]   (its build dir is used)
set -euo pipefail
cd "$(dirname "$0")/.."

BINARY=${1:-build/brindlow-k8s-proxy}
BUILD_DIR=$(dirname "$BINARY")
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=32
THREADS=${THREADS:-4}
IDLE_CONNECTIONS=1000

SUDO=$([ "$(id -u)" = 0 ] || echo sudo)
missing=""
command -v wrk >/dev/null || missing="$missing wrk"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing="$missing nginx-light"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake --build "$BUILD_DIR" --target fixed_answer_server >/dev/null
SERVER_BIN="$BUILD_DIR/fixed_answer_server"

. bench/lib.sh

ulimit -n 8192 2>/dev/null || true

# --- the program's server ---
"$SERVER_BIN" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
for _ in $(seq 100); do [ -s "$WORK/server.out" ] && break; sleep 0.05; done
SERVER_ADDR=$(head -1 "$WORK/server.out")

# --- nginx on a port the system picked (nginx cannot take port 0 itself) ---
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$WORK/www" "$WORK/nginx/logs"
head -c 1024 /dev/zero | tr '\0' x >"$WORK/www/index.html"
chmod -R a+rX "$WORK"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-auto};
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $WORK/www; default_type text/plain; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=("$!")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/index.html" >/dev/null && break; sleep 0.05; done

rps_of_url() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

echo "== requests/s, 1 KiB answer, keep-alive, $CONNECTIONS connections, $ROUNDS alternating rounds of $DURATION"
# Warm both up, then alternate so that load from elsewhere on the machine
# falls on both alike; the medians are compared.
wrk -t2 -c"$CONNECTIONS" -d1s "http://$SERVER_ADDR/" >/dev/null
wrk -t2 -c"$CONNECTIONS" -d1s "http://127.0.0.1:$NGINX_PORT/index.html" >/dev/null
OURS=()
THEIRS=()
for _ in $(seq "$ROUNDS"); do
  OURS+=("$(rps_of_url "http://$SERVER_ADDR/")")
  THEIRS+=("$(rps_of_url "http://127.0.0.1:$NGINX_PORT/index.html")")
done
python3 - "${OURS[*]}" "${THEIRS[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
print("brindlow server: median %.0f  (rounds: %s)" % (statistics.median(ours), ", ".join("%.0f" % x for x in ours)))
print("nginx:           median %.0f  (rounds: %s)" % (statistics.median(theirs), ", ".join("%.0f" % x for x in theirs)))
print("ratio brindlow/nginx: %.2f (goal >= 0.80)" % (statistics.median(ours) / statistics.median(theirs)))
PY

echo "== resident memory per idle keep-alive connection ($IDLE_CONNECTIONS connections)"
python3 - "$SERVER_ADDR" "$SERVER_PID" "$IDLE_CONNECTIONS" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
pid, count = int(sys.argv[2]), int(sys.argv[3])

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def request(s):
    s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
    data = b""
    while not data.endswith(b"x" * 1024):
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk

# A first round of connections settles the allocator, then the measured round.
warm = [socket.create_connection((host, int(port))) for _ in range(50)]
for s in warm:
    request(s)
for s in warm:
    s.close()
time.sleep(0.5)
before = rss_kib()
conns = []
for _ in range(count):
    s = socket.create_connection((host, int(port)))
    request(s)
    conns.append(s)
time.sleep(1)
after = rss_kib()
per = (after - before) * 1024 / count
print("RSS before: %d KiB, with %d idle connections: %d KiB" % (before, count, after))
print("per connection: %.1f KiB (goal < 64 KiB)" % (per / 1024))
for s in conns:
    s.close()
PY
