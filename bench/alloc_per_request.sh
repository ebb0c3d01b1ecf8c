#!/usr/bin/env bash
# Heap allocations per proxied request: a ~1 KiB GET through the proxy over a
# kept-alive client connection, toward nginx over plain HTTP/1.1 and over
# TLS with HTTP/2. The proxy runs with bench/alloc_count.cpp preloaded; its
# totals are read before and after a run of wrk with one connection, and the
# difference is divided by the requests wrk completed.
#
# Usage: bench/alloc_per_request.sh path/to/brindlow-k8s-proxy [seconds per run]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [seconds]}
BINARY=$(realpath "$BINARY")
BUILD_DIR=$(dirname "$BINARY")
DURATION=${2:-3}

for tool in nginx wrk python3 openssl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

cmake --build "$BUILD_DIR" --target alloc_count >/dev/null
PRELOAD=$(realpath "$BUILD_DIR/liballoc_count.so")

. "$(dirname "$0")/lib.sh"
make_documents "$WORK/www/api/v1"

self_signed_upstream

PLAIN_PORT=$(free_port)
TLS_PORT=$(free_port)
nginx_conf upstream "http2_max_requests 1000000;
  server { listen 127.0.0.1:$PLAIN_PORT; root $WORK/www; }
  server {
    listen 127.0.0.1:$TLS_PORT ssl http2;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }"
start_nginx upstream
wait_port "$PLAIN_PORT"
wait_port "$TLS_PORT"

mkdir -p "$WORK/home"
write_kubeconfig "$WORK/home/kubeconfig" "https://127.0.0.1:$TLS_PORT" "$WORK/server.crt" "{token: bench-token}"

# "calls bytes" of the proxy's counter now.
snapshot() {
  local before
  before=$(grep -c '^alloc-count: ' "$WORK/proxy.err" || true)
  kill -USR2 "$PROXY_PID"
  for _ in $(seq 1 100); do
    [ "$(grep -c '^alloc-count: ' "$WORK/proxy.err" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  grep '^alloc-count: ' "$WORK/proxy.err" | tail -1 | cut -d' ' -f2-
}

# Requests wrk completed on one connection in $DURATION seconds.
run_requests() {
  wrk -t1 -c1 -d"${DURATION}s" "$1" | awk '/ requests in / { print $1 }'
}

printf '%-26s %12s %14s\n' "upstream" "allocs/req" "bytes/req"
row() {  # label, environment for the proxy...
  local label=$1
  shift
  start_proxy LD_PRELOAD="$PRELOAD" "$@"
  local url="http://127.0.0.1:$PROXY_PORT/api/v1/small.json"
  curl -sf "$url" -o /dev/null || { echo "no answer through the proxy" >&2; cat "$WORK/proxy.err" >&2; exit 1; }
  run_requests "$url" >/dev/null  # warm: pools, caches, thread stacks
  read -r c0 b0 < <(snapshot)
  n=$(run_requests "$url")
  read -r c1 b1 < <(snapshot)
  awk -v l="$label" -v n="$n" -v c=$((c1 - c0)) -v b=$((b1 - b0)) \
    'BEGIN { printf "%-26s %12.1f %14.0f\n", l, c / n, b / n }'
  kill "$PROXY_PID"
  wait "$PROXY_PID" 2>/dev/null || true
}
row "HTTP/1.1, plain" KUBERNETES_MASTER="http://127.0.0.1:$PLAIN_PORT"
row "HTTP/2 over TLS, token" KUBECONFIG="$WORK/home/kubeconfig"
