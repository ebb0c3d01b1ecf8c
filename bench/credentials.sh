#!/usr/bin/env bash
# Credentials toward the API server: what the decorations cost per request
# (token, token file, basic, impersonation) and what a handshake's
# client-certificate answer costs, with the read calls made meanwhile (none
# while the caches are fresh); then throughput toward an mTLS upstream (nginx
# with "ssl_verify_client on") through our proxy with a file-backed client
# certificate and a token, beside nginx as a reverse proxy presenting the same
# client certificate (proxy_ssl_certificate). wrk with 32 connections over
# plain HTTP to the two proxies. Not a test: `make bench` runs it.
#
# Usage: bench/credentials.sh path/to/brindlow-k8s-proxy [seconds per run]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [seconds]}
BINARY=$(realpath "$BINARY")
DURATION=${2:-10}
CONNECTIONS=32
THREADS=4
BUILD_DIR=$(dirname "$BINARY")

for tool in nginx wrk python3 openssl curl cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/lib.sh"
make_documents "$WORK/www/api/v1"

# A CA, the upstream's certificate for 127.0.0.1, one client certificate.
pki() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout "$WORK/ca.key" \
    -out "$WORK/ca.crt" -subj /CN=bench-ca -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
  for leaf in server client; do
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/$leaf.key" \
      -out "$WORK/$leaf.csr" -subj "/CN=$leaf" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$WORK/$leaf.ext"
    openssl x509 -req -in "$WORK/$leaf.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
      -extfile "$WORK/$leaf.ext" -out "$WORK/$leaf.crt" 2>/dev/null
  done
  chmod 644 "$WORK"/*.key
}
pki
printf 'eyJhbGciOiJSUzI1NiJ9.bench-token\n' >"$WORK/token"

echo "== decoration cost (bench/decoration_cost.cpp)"
cmake --build "$BUILD_DIR" --target decoration_cost >/dev/null
"$BUILD_DIR/decoration_cost" "$WORK/ca.crt" "$WORK/client.crt" "$WORK/client.key" "$WORK/token"
echo

UP_PORT=$(free_port)
nginx_conf upstream "server {
    listen 127.0.0.1:$UP_PORT ssl;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    ssl_client_certificate $WORK/ca.crt;
    ssl_verify_client on;
    root $WORK/www;
  }"
start_nginx upstream

NGX_PORT=$(free_port)
nginx_front https \
  'proxy_set_header Authorization "Bearer eyJhbGciOiJSUzI1NiJ9.bench-token";' \
  "proxy_ssl_certificate $WORK/client.crt;" \
  "proxy_ssl_certificate_key $WORK/client.key;" \
  "proxy_ssl_trusted_certificate $WORK/ca.crt;" \
  'proxy_ssl_verify on;' \
  'proxy_ssl_name localhost;' \
  'proxy_ssl_session_reuse on;'
wait_port "$UP_PORT"
wait_port "$NGX_PORT"

mkdir -p "$WORK/home"
cat >"$WORK/kubeconfig" <<KUBECONFIG
apiVersion: v1
kind: Config
current-context: bench
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:$UP_PORT", certificate-authority: "$WORK/ca.crt"}
users:
- name: u
  user: {client-certificate: "$WORK/client.crt", client-key: "$WORK/client.key", tokenFile: "$WORK/token"}
contexts:
- name: bench
  context: {cluster: c, user: u}
KUBECONFIG
start_proxy KUBECONFIG="$WORK/kubeconfig"

# Same bytes through both proxies (the upstream refuses anyone without the
# client certificate)?
for p in "$NGX_PORT" "$PROXY_PORT"; do
  if ! curl -sf "http://127.0.0.1:$p/api/v1/list.json" -o "$WORK/check.json" ||
     ! cmp -s "$WORK/check.json" "$WORK/www/api/v1/list.json"; then
    echo "wrong body through port $p:" >&2
    curl -si "http://127.0.0.1:$p/api/v1/list.json" | head -c 600 >&2
    cat "$WORK/proxy.err" >&2
    exit 1
  fi
done

echo "== mTLS upstream (nginx ssl_verify_client on), token and client certificate"
printf '%-22s %12s %12s %10s\n' "document" "nginx r/s" "brindlow r/s" "b/nginx"
for doc in small.json list.json; do
  n=$(rps "$NGX_PORT" "/api/v1/$doc")
  b=$(rps "$PROXY_PORT" "/api/v1/$doc")
  awk -v doc="$doc" -v n="$n" -v b="$b" 'BEGIN { printf "%-22s %12.0f %12.0f %10.2f\n", doc, n, b, b/n }'
done
peak=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$PROXY_PID/status")
echo "brindlow peak RSS: $peak"
if [ -s "$WORK/proxy.err" ]; then
  echo "brindlow stderr (first lines):"
  head -5 "$WORK/proxy.err"
fi
