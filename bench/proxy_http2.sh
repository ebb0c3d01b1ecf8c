#!/usr/bin/env bash
# Throughput of the API proxy toward an API server that speaks HTTP/2 over
# TLS, side by side with the limit (wrk over TLS straight to the upstream) and
# with nginx as a reverse proxy in front of the same upstream.
#
# The upstream is nginx with "listen ... ssl http2" serving a small JSON
# object (~1 KiB) and a large list (~4 MiB) with a certificate made here. Our
# proxy reaches it through a kubeconfig that carries that certificate as its
# certificate authority, so it uses a pool of its own and HTTP/2: its
# requests share a few TLS connections (one until eight exchanges run at
# once on it, at most four). nginx's proxy_pass speaks HTTP/1.1 to its
# upstream (keep-alive, one connection per concurrent request): the
# comparison is of the two setups as they are, not of the same protocol.
# When h2load is there, one more row shows what one HTTP/2 connection to the
# upstream carries with 32 streams at once (the ceiling of one of our
# proxy's connections, the local hop aside).
#
# wrk with 32 connections over plain HTTP to the two proxies; r/s and p99
# latency of each; the CPU time our proxy spent per request (user + system);
# the proxy's peak resident set size at the end.
#
# Usage: bench/proxy_http2.sh path/to/brindlow-k8s-proxy [seconds per run]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [seconds]}
BINARY=$(realpath "$BINARY")
DURATION=${2:-10}
CONNECTIONS=32
THREADS=4

for tool in nginx wrk python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/lib.sh"
make_documents "$WORK/www/api/v1"

# The upstream's certificate: self-signed, for a name and for 127.0.0.1.
self_signed_upstream

UP_PORT=$(free_port)
nginx_conf upstream "http2_max_requests 1000000;
  server {
    listen 127.0.0.1:$UP_PORT ssl http2;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }"
start_nginx upstream

NGX_PORT=$(free_port)
nginx_front https \
  "proxy_ssl_trusted_certificate $WORK/server.crt;" \
  'proxy_ssl_verify on;' \
  'proxy_ssl_name upstream.bench;' \
  'proxy_ssl_server_name on;' \
  'proxy_ssl_session_reuse on;'
wait_port "$UP_PORT"
wait_port "$NGX_PORT"

mkdir -p "$WORK/home"
write_kubeconfig "$WORK/home/kubeconfig" "https://127.0.0.1:$UP_PORT" "$WORK/server.crt" "{}"
start_proxy KUBECONFIG="$WORK/home/kubeconfig"

DIRECT="https://127.0.0.1:$UP_PORT"
NGINX="http://127.0.0.1:$NGX_PORT"
PROXY="http://127.0.0.1:$PROXY_PORT"

# Same bytes through every path?
for base in "$DIRECT" "$NGINX" "$PROXY"; do
  if ! curl -sf --cacert "$WORK/server.crt" "$base/api/v1/list.json" -o "$WORK/check.json" ||
     ! cmp -s "$WORK/check.json" "$WORK/www/api/v1/list.json"; then
    echo "wrong body through $base:" >&2
    curl -si --cacert "$WORK/server.crt" "$base/api/v1/list.json" | head -c 600 >&2
    cat "$WORK/proxy.err" "$WORK/front/logs/error.log" >&2
    exit 1
  fi
done
# Does the upstream really speak HTTP/2 to a client that offers it?
version=$(curl -s --cacert "$WORK/server.crt" --http2 -o /dev/null -w '%{http_version}' "$DIRECT/api/v1/small.json")
[ "$version" = 2 ] || { echo "the upstream answered over HTTP/$version, not HTTP/2" >&2; exit 1; }

# measure (bench/lib.sh): "r/s p99-in-ms" of one wrk run.

# Clock ticks (user + system) the proxy has used so far.
proxy_ticks() { awk '{ print $14 + $15 }' "/proc/$PROXY_PID/stat"; }
TICK=$(getconf CLK_TCK)

printf '%-11s %22s %22s %22s %9s %9s %9s\n' "" "direct (TLS, h1.1)" "nginx (h1.1 upstream)" "brindlow (h2 upstream)" "" "" ""
printf '%-11s %11s %10s %11s %10s %11s %10s %9s %9s %9s\n' "document" "r/s" "p99 ms" "r/s" "p99 ms" "r/s" "p99 ms" \
  "b/direct" "b/nginx" "b us/req"
for doc in small.json list.json; do
  read -r d dp < <(measure "$DIRECT/api/v1/$doc")
  read -r n np < <(measure "$NGINX/api/v1/$doc")
  t0=$(proxy_ticks)
  read -r b bp < <(measure "$PROXY/api/v1/$doc")
  t1=$(proxy_ticks)
  awk -v doc="$doc" -v d="$d" -v dp="$dp" -v n="$n" -v np="$np" -v b="$b" -v bp="$bp" \
    -v ticks=$((t1 - t0)) -v hz="$TICK" -v secs="$DURATION" \
    'BEGIN { printf "%-11s %11.0f %10.2f %11.0f %10.2f %11.0f %10.2f %9.2f %9.2f %9.1f\n",
             doc, d, dp, n, np, b, bp, b/d, b/n, (b > 0 ? ticks / hz * 1e6 / (b * secs) : 0) }'
done

if command -v h2load >/dev/null; then
  echo "one HTTP/2 connection straight to the upstream, $CONNECTIONS streams at once (h2load):"
  for doc in small.json list.json; do
    h2load -c1 -m"$CONNECTIONS" -D"$DURATION" --warm-up-time=1 "$DIRECT/api/v1/$doc" 2>&1 |
      awk -v doc="$doc" '/^finished in/ { rps = $4 } /^requests:/ { bad = $10 + $12 }
        END { printf "%-11s %11.0f r/s%s\n", doc, rps, (bad > 0 ? "  (failed: " bad ")" : "") }'
  done
fi

peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$PROXY_PID/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$PROXY_PID/status")
echo "brindlow peak RSS: $peak; threads at the end: $threads"
if [ -s "$WORK/proxy.err" ]; then
  echo "brindlow stderr (first lines):"
  head -5 "$WORK/proxy.err"
fi
