#!/usr/bin/env bash
# The API proxy side by side with the limit (wrk straight to the upstream),
# nginx as a reverse proxy and haproxy, in one run, in four setups:
#
#   token  bearer token added, TLS to an upstream that speaks HTTP/2
#   mtls   the same with a client certificate (the upstream requires one)
#   plain  plain HTTP/1.1 upstream
#   watch  chunked watch events, one every 2 ms: delivery delay p50/p99
#
# The upstream is nginx serving a ~1.2 KB object and a ~4.2 MB list (the
# watch upstream is bench/watch_peer.py). nginx speaks HTTP/1.1 to its
# upstream (keep-alive), haproxy and our proxy HTTP/2 (ALPN h2): each is
# measured as it would be deployed. wrk cannot present a client certificate,
# so the direct row of the mtls setup is the TLS port without the check.
#
# wrk -t2 -c32 over plain HTTP to each proxy; r/s, ratio to direct, p99, and
# the proxy's CPU time per request (user + system from /proc over the run,
# nginx's workers included). Cores are kept apart (bench/lib.sh): load 0-1,
# upstream 2-3, proxies 4-7 (all three proxies get the same four cores).
# At the end of each setup, the peak resident set size of each proxy.
#
# Usage: bench/proxy_compare.sh path/to/brindlow-k8s-proxy [seconds per run]
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy [seconds]}
BINARY=$(realpath "$BINARY")
DURATION=${2:-5}
CONNECTIONS=32
THREADS=2
HERE=$(cd "$(dirname "$0")" && pwd)

for tool in nginx wrk haproxy python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

. "$HERE/lib.sh"
MEASURE_CPUS=$LOAD_CPUS
make_documents "$WORK/www/api/v1"
TOKEN=bench-token-0123456789abcdef
TICK=$(getconf CLK_TCK)

# A certificate authority, the upstream's certificate (a name and
# 127.0.0.1) and a client certificate, all from it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$WORK/ca.key" -out "$WORK/ca.crt" -subj /CN=bench-ca \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
issue() {  # name, subject, extensions
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/$1.key" \
    -out "$WORK/$1.csr" -subj "$2" 2>/dev/null
  printf '%s\n' "$3" >"$WORK/$1.ext"
  openssl x509 -req -in "$WORK/$1.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
    -days 2 -out "$WORK/$1.crt" -extfile "$WORK/$1.ext" 2>/dev/null
  cat "$WORK/$1.crt" "$WORK/$1.key" >"$WORK/$1.pem"
  chmod 644 "$WORK/$1.key" "$WORK/$1.pem"
}
issue server /CN=upstream.bench "subjectAltName=DNS:upstream.bench,IP:127.0.0.1
extendedKeyUsage=serverAuth"
issue client /CN=bench-user "extendedKeyUsage=clientAuth"

UP_PLAIN=$(free_port)
UP_TLS=$(free_port)
UP_MTLS=$(free_port)
nginx_conf upstream "http2_max_requests 1000000;
  server { listen 127.0.0.1:$UP_PLAIN; root $WORK/www; }
  server {
    listen 127.0.0.1:$UP_TLS ssl http2;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;
  }
  server {
    listen 127.0.0.1:$UP_MTLS ssl http2;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    ssl_verify_client on;
    ssl_client_certificate $WORK/ca.crt;
    root $WORK/www;
  }"
start_nginx upstream "$UP_CPUS"
wait_port "$UP_PLAIN"
wait_port "$UP_TLS"
wait_port "$UP_MTLS"

mkdir -p "$WORK/home"

# kubeconfig NAME SERVER USER-YAML: a kubeconfig in $WORK/NAME.kubeconfig.
kubeconfig() { write_kubeconfig "$WORK/$1.kubeconfig" "$2" "$WORK/ca.crt" "$3"; }

# front_nginx NAME PORT LOCATION-DIRECTIVES...: nginx with four workers on
# the proxies' cores passing everything to upstream "api" (UPSTREAM_ADDR).
front_nginx() {
  local name=$1 port=$2 extra="" directive
  shift 2
  for directive in "$@"; do extra+="      $directive
"; done
  NGINX_WORKERS=4 nginx_conf "$name" "upstream api { server $UPSTREAM_ADDR; keepalive 64; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_request_buffering off;
$extra    }
  }"
  start_nginx "$name" "$PROXY_CPUS"
  FRONT_PID=$NGINX_PID
}

# front_haproxy NAME PORT SERVER-OPTIONS [BACKEND-LINE...]: haproxy with four
# threads on the proxies' cores, one server at UPSTREAM_ADDR.
front_haproxy() {
  local name=$1 port=$2 server=$3 extra="" line
  shift 3
  for line in "$@"; do extra+="  $line
"; done
  mkdir -p "$WORK/$name"
  cat >"$WORK/$name/haproxy.cfg" <<EOF
global
  nbthread 4
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend fe
  bind 127.0.0.1:$port
  default_backend be
backend be
  http-reuse always
$extra  server up $UPSTREAM_ADDR $server
EOF
  pin_prefix "$PROXY_CPUS"
  "${PIN[@]}" haproxy -db -f "$WORK/$name/haproxy.cfg" >"$WORK/$name/out" 2>&1 &
  HAPROXY_PID=$!
  PIDS+=($HAPROXY_PID)
}

# check URL: the large list comes through whole.
check() {
  if ! curl -sfk "$1/api/v1/list.json" -o "$WORK/check.json" || ! cmp -s "$WORK/check.json" "$WORK/www/api/v1/list.json"; then
    echo "wrong body through $1:" >&2
    curl -sik "$1/api/v1/list.json" | head -c 600 >&2
    cat "$WORK/proxy.err" >&2
    exit 1
  fi
}

# row DOC NAME URL PID DIRECT-RPS: one wrk run, printed; PID's CPU per request.
row() {
  local doc=$1 name=$2 url=$3 pid=$4 direct=$5 t0 t1 r p
  t0=$([ "$pid" = - ] && echo 0 || cpu_ticks "$pid")
  read -r r p < <(measure "$url/api/v1/$doc")
  t1=$([ "$pid" = - ] && echo 0 || cpu_ticks "$pid")
  awk -v doc="$doc" -v name="$name" -v r="$r" -v p="$p" -v d="${direct:-$r}" -v ticks=$((t1 - t0)) \
    -v hz="$TICK" -v secs="$DURATION" -v pid="$pid" \
    'BEGIN { cpu = (pid == "-" || r == 0) ? "-" : sprintf("%.1f", ticks / hz * 1e6 / (r * secs))
             printf "%-11s %-9s %10.0f %8.2f %9.2f %11s\n", doc, name, r, (d > 0 ? r / d : 0), p, cpu }'
  LAST_RPS=$r
}

# setup TITLE DIRECT-URL: the three proxies measured against the direct URL
# (they must be running: FRONT_PID, HAPROXY_PID, PROXY_PID and the ports).
setup() {
  echo
  echo "== $1"
  printf '%-11s %-9s %10s %8s %9s %11s\n' document path r/s /direct "p99 ms" "cpu us/req"
  local doc direct
  for doc in small.json list.json; do
    row "$doc" direct "$2" - ""
    direct=$LAST_RPS
    row "$doc" nginx "http://127.0.0.1:$NGX_PORT" "$FRONT_PID" "$direct"
    row "$doc" haproxy "http://127.0.0.1:$HAP_PORT" "$HAPROXY_PID" "$direct"
    row "$doc" brindlow "http://127.0.0.1:$PROXY_PORT" "$PROXY_PID" "$direct"
  done
  awk -v n="$(peak_rss_kib "$FRONT_PID")" -v h="$(peak_rss_kib "$HAPROXY_PID")" -v b="$(peak_rss_kib "$PROXY_PID")" \
    'BEGIN { printf "peak RSS: nginx %.1f MiB (master and workers), haproxy %.1f MiB, brindlow %.1f MiB\n", n/1024, h/1024, b/1024 }'
  if [ -s "$WORK/proxy.err" ]; then
    echo "brindlow stderr (first lines):"
    head -5 "$WORK/proxy.err"
  fi
  stop_pid "$FRONT_PID"
  stop_pid "$HAPROXY_PID"
  stop_pid "$PROXY_PID"
}

# start_all KIND: the three proxies toward the upstream for this setup.
start_all() {
  NGX_PORT=$(free_port)
  HAP_PORT=$(free_port)
  local tls_server="ssl verify required ca-file $WORK/ca.crt sni str(upstream.bench) verifyhost upstream.bench alpn h2"
  local nginx_tls=("proxy_ssl_trusted_certificate $WORK/ca.crt;" 'proxy_ssl_verify on;'
    'proxy_ssl_name upstream.bench;' 'proxy_ssl_server_name on;' 'proxy_ssl_session_reuse on;')
  case $1 in
    token)
      UPSTREAM_ADDR=127.0.0.1:$UP_TLS
      front_nginx "front-$1" "$NGX_PORT" 'proxy_pass https://api;' "${nginx_tls[@]}" \
        "proxy_set_header Authorization \"Bearer $TOKEN\";"
      front_haproxy "hap-$1" "$HAP_PORT" "$tls_server" "http-request set-header Authorization \"Bearer $TOKEN\""
      kubeconfig "$1" "https://127.0.0.1:$UP_TLS" "{token: $TOKEN}"
      ;;
    mtls)
      UPSTREAM_ADDR=127.0.0.1:$UP_MTLS
      front_nginx "front-$1" "$NGX_PORT" 'proxy_pass https://api;' "${nginx_tls[@]}" \
        "proxy_ssl_certificate $WORK/client.crt;" "proxy_ssl_certificate_key $WORK/client.key;"
      front_haproxy "hap-$1" "$HAP_PORT" "$tls_server crt $WORK/client.pem"
      kubeconfig "$1" "https://127.0.0.1:$UP_MTLS" \
        "{client-certificate-data: $(base64 -w0 "$WORK/client.crt"), client-key-data: $(base64 -w0 "$WORK/client.key")}"
      ;;
    plain|watch)
      [ "$1" = plain ] && UPSTREAM_ADDR=127.0.0.1:$UP_PLAIN || UPSTREAM_ADDR=127.0.0.1:$WATCH_PORT
      front_nginx "front-$1" "$NGX_PORT" 'proxy_pass http://api;'
      if [ "$1" = watch ]; then
        front_haproxy "hap-$1" "$HAP_PORT" "" "option http-no-delay"
      else
        front_haproxy "hap-$1" "$HAP_PORT" ""
      fi
      kubeconfig "$1" "http://$UPSTREAM_ADDR" "{}"
      ;;
  esac
  START_CPUS=$PROXY_CPUS start_proxy KUBECONFIG="$WORK/$1.kubeconfig"
  wait_port "$NGX_PORT"
  wait_port "$HAP_PORT"
}

echo "wrk -t$THREADS -c$CONNECTIONS, ${DURATION} s per run; cores: load $LOAD_CPUS, upstream $UP_CPUS, proxies $PROXY_CPUS"

start_all token
for base in "https://127.0.0.1:$UP_TLS" "http://127.0.0.1:$NGX_PORT" "http://127.0.0.1:$HAP_PORT" "http://127.0.0.1:$PROXY_PORT"; do
  check "$base"
done
setup "token over TLS, HTTP/2 upstream (nginx: HTTP/1.1 upstream)" "https://127.0.0.1:$UP_TLS"

start_all mtls
check "http://127.0.0.1:$HAP_PORT"
check "http://127.0.0.1:$PROXY_PORT"
check "http://127.0.0.1:$NGX_PORT"
setup "client certificate over TLS, HTTP/2 upstream (direct: without the certificate check)" "https://127.0.0.1:$UP_TLS"

start_all plain
check "http://127.0.0.1:$PROXY_PORT"
setup "plain HTTP/1.1 upstream" "http://127.0.0.1:$UP_PLAIN"

# Watch events: a chunked stream, one event every 2 ms, 4 streams at once.
pin_prefix "$UP_CPUS"
"${PIN[@]}" python3 "$HERE/watch_peer.py" upstream "$WORK/watch.port" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/watch.port" ] && break; sleep 0.05; done
WATCH_PORT=$(cat "$WORK/watch.port")
start_all watch
echo
echo "== watch events, one every 2 ms, 4 streams of 1000 events: delay from upstream write to client read"
printf '%-9s %8s %8s %8s %8s\n' path "p50 ms" "p99 ms" events "p99/nginx"
pin_prefix "$LOAD_CPUS"
nginx_p99=
for target in "direct $WATCH_PORT" "nginx $NGX_PORT" "haproxy $HAP_PORT" "brindlow $PROXY_PORT"; do
  read -r name port <<<"$target"
  read -r p50 p99 n < <("${PIN[@]}" python3 "$HERE/watch_peer.py" client "127.0.0.1:$port" 4 1000)
  [ "$name" = nginx ] && nginx_p99=$p99
  awk -v name="$name" -v a="$p50" -v b="$p99" -v n="$n" -v ref="${nginx_p99:-}" \
    'BEGIN { printf "%-9s %8.3f %8.3f %8d %8s\n", name, a, b, n, (ref > 0 ? sprintf("%.2f", b / ref) : "-") }'
done
stop_pid "$FRONT_PID"
stop_pid "$HAPROXY_PID"
stop_pid "$PROXY_PID"
