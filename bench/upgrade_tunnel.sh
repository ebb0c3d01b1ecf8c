#!/usr/bin/env bash
# Upgrade tunnels: throughput of one large transfer from the API server to the
# client through the proxy's tunnel, beside a direct TCP connection and nginx
# proxying the same upgrade; then the cost of idle open tunnels (resident
# memory and tasks of the proxy). The peers are Python (bench/upgrade_peer.py).
#
# Usage: bench/upgrade_tunnel.sh path/to/brindlow-k8s-proxy [bytes] [idle tunnels]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [bytes] [idle tunnels]}
BINARY=$(realpath "$BINARY")
SIZE=${2:-$((1 << 30))}
IDLE=${3:-1000}
PEER="$(cd "$(dirname "$0")" && pwd)/upgrade_peer.py"

command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
. "$(dirname "$0")/lib.sh"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

python3 "$PEER" serve "$WORK/up.port" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/up.port" ] && break; sleep 0.05; done
UP_PORT=$(cat "$WORK/up.port")
wait_port "$UP_PORT"

NGX_PORT=
if command -v nginx >/dev/null; then
  NGX_PORT=$(free_port)
  nginx_conf front "server {
    listen 127.0.0.1:$NGX_PORT;
    location / {
      proxy_pass http://127.0.0.1:$UP_PORT;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \"upgrade\";
      proxy_buffering off;
      # An upgraded connection goes through this one buffer: the same 32 KiB
      # as a tunnel direction of the proxy (nginx's default is 4 KiB).
      proxy_buffer_size 32k;
      proxy_buffers 4 32k;
      proxy_read_timeout 3600s;
    }
  }"
  start_nginx front
  wait_port "$NGX_PORT"
else
  echo "nginx not found: its column stays empty (make bench installs it)" >&2
fi

mkdir -p "$WORK/home"
start_proxy KUBERNETES_MASTER="http://127.0.0.1:$UP_PORT"

# Best of three runs each.
best() {
  local b=0 r
  for _ in 1 2 3; do
    r=$(python3 "$PEER" transfer "$1" "$SIZE")
    [ "$r" -gt "$b" ] && b=$r
  done
  echo "$b"
}

d=$(best "$UP_PORT")
b=$(best "$PROXY_PORT")
n=""
[ -n "$NGX_PORT" ] && n=$(best "$NGX_PORT")
printf '%-18s %12s %12s %12s %10s %10s\n' "transfer" "direct MiB/s" "nginx MiB/s" "brindlow" "b/direct" "b/nginx"
awk -v s="$SIZE" -v d="$d" -v n="$n" -v b="$b" 'BEGIN {
  printf "%-18s %12s %12s %12s %10.2f %10s\n", s " bytes", d, (n == "" ? "-" : n), b, b / d,
         (n == "" ? "-" : sprintf("%.2f", b / n)) }'

read -r rss0 th0 rss1 th1 < <(python3 "$PEER" idle "$PROXY_PORT" "$IDLE" "$PROXY_PID")
awk -v c="$IDLE" -v r0="$rss0" -v r1="$rss1" -v t0="$th0" -v t1="$th1" 'BEGIN {
  printf "\n%d idle tunnels: resident %d KiB -> %d KiB (%.1f KiB each), tasks %d -> %d (%.2f each)\n",
         c, r0, r1, (r1 - r0) / c, t0, t1, (t1 - t0) / c }'
if [ -s "$WORK/proxy.err" ]; then
  echo "proxy log:" >&2
  head -5 "$WORK/proxy.err" >&2
fi
