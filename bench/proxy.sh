#!/usr/bin/env bash
# Throughput of the API proxy, side by side with the limit (straight to the
# upstream) and with nginx as a reverse proxy in front of the same upstream.
# The upstream is nginx serving two static files: a small JSON object
# (~1 KiB) and a large list (~4 MiB). wrk with 32 connections; the proxy's
# peak resident set size is reported at the end.
#
# Usage: bench/proxy.sh path/to/brindlow-k8s-proxy [seconds per run]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [seconds]}
BINARY=$(realpath "$BINARY")
DURATION=${2:-10}
CONNECTIONS=32
THREADS=4

for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/lib.sh"
make_documents "$WORK/www/api/v1"

UP_PORT=$(free_port)
nginx_conf upstream "server { listen 127.0.0.1:$UP_PORT; root $WORK/www; }"
start_nginx upstream

NGX_PORT=$(free_port)
nginx_front http
wait_port "$UP_PORT"
wait_port "$NGX_PORT"

mkdir -p "$WORK/home"
start_proxy KUBERNETES_MASTER="http://127.0.0.1:$UP_PORT"

# Same bytes through every path?
for p in "$UP_PORT" "$NGX_PORT" "$PROXY_PORT"; do
  if ! curl -sf "http://127.0.0.1:$p/api/v1/list.json" -o "$WORK/check.json" ||
     ! cmp -s "$WORK/check.json" "$WORK/www/api/v1/list.json"; then
    echo "wrong body through port $p:" >&2
    curl -si "http://127.0.0.1:$p/api/v1/list.json" | head -c 600 >&2
    cat "$WORK/proxy.err" >&2
    exit 1
  fi
done

printf '%-22s %12s %12s %12s %10s %10s\n' "document" "direct r/s" "nginx r/s" "brindlow r/s" "b/direct" "b/nginx"
for doc in small.json list.json; do
  d=$(rps "$UP_PORT" "/api/v1/$doc")
  n=$(rps "$NGX_PORT" "/api/v1/$doc")
  b=$(rps "$PROXY_PORT" "/api/v1/$doc")
  awk -v doc="$doc" -v d="$d" -v n="$n" -v b="$b" \
    'BEGIN { printf "%-22s %12.0f %12.0f %12.0f %10.2f %10.2f\n", doc, d, n, b, b/d, b/n }'
done

peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$PROXY_PID/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$PROXY_PID/status")
echo "brindlow peak RSS: $peak; threads at the end: $threads"
if [ -s "$WORK/proxy.err" ]; then
  echo "brindlow stderr (first lines):"
  head -5 "$WORK/proxy.err"
fi
