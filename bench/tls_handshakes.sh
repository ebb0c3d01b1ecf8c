#!/usr/bin/env bash
# Full TLS handshakes per second on the TLS endpoint, measured with
# `openssl s_time -new` (no session reuse) for ECDSA P-256 and RSA 2048 keys,
# TLS 1.3 and TLS 1.2. Usage: bench/tls_handshakes.sh path/to/brindlow-k8s-proxy
# Environment: DURATION seconds per run (default 5), CLIENTS parallel s_time
# processes (default 2).
set -euo pipefail

BINARY=${1:?usage: $0 path/to/brindlow-k8s-proxy}
DURATION=${DURATION:-5}
CLIENTS=${CLIENTS:-2}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_proxy() {  # $1: key name; sets pid and port
  env -i PATH="$PATH" HOME="$work" PROXY_CERT="$(cat "$work/$1.crt")" PROXY_KEY="$(cat "$work/$1.key")" \
    "$BINARY" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  port=""
  for _ in $(seq 400); do
    port=$(sed -n 's/^starting to serve on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$1.out" 2>/dev/null || true)
    [ -n "$port" ] && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the proxy did not start: $(cat "$work/$1.err")" >&2
  exit 1
}

stop_proxy() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ecdsa.key" \
  -out "$work/ecdsa.crt" -subj /CN=localhost -days 1 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" \
  -subj /CN=localhost -days 1 2>/dev/null

echo "full handshakes per second, ${CLIENTS} openssl s_time clients for ${DURATION} s each"
printf '%-8s %-8s %8s\n' key version "hs/s"
for key in ecdsa rsa; do
  start_proxy "$key"
  for version in tls1_3 tls1_2; do
    clients=()
    for i in $(seq "$CLIENTS"); do
      openssl s_time -connect "127.0.0.1:$port" -new -time "$DURATION" "-$version" >"$work/s_time.$i" 2>&1 &
      clients+=($!)
    done
    wait "${clients[@]}" || true
    # Each client reports "<n> connections in <t> real seconds, ...".
    rate=$(cat "$work"/s_time.* | awk '/connections in [0-9]+ real seconds/ { n += $1; if ($4 > t) t = $4 }
                                       END { if (t > 0) printf "%d", n / t; else print "failed" }')
    printf '%-8s %-8s %8s\n' "$key" "$version" "$rate"
  done
  errors=$(grep -c "TLS handshake error" "$work/$key.err" || true)
  [ "$errors" = 0 ] || echo "  ($errors handshake error lines, from clients that close during the handshake)"
  stop_proxy
done
