#!/bin/sh
# Throughput of one large answer over one HTTP/2 connection (prior knowledge,
# loopback), read in 32 KiB pieces: from nghttpd serving a 1 GiB file, then
# from Node's http2 module.
# Usage: bench/http2_large_answer.sh [path/to/brindlow-k8s-proxy]
set -e
build_dir=$(dirname "${1:-build/brindlow-k8s-proxy}")
tests="$build_dir/tests/unit_tests"
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
truncate -s 1G "$dir/big.bin"

if command -v nghttpd >/dev/null && command -v ss >/dev/null; then
  nghttpd --no-tls -a 127.0.0.1 -d "$dir" 0 >/dev/null 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 50); do
    port=$(ss -Hltnp 2>/dev/null | grep "pid=$pid," | sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -n "$port" ]; then
    echo "== nghttpd"
    BENCH_H2_PORT=$port BENCH_H2_PATH=/big.bin BENCH_BYTES=1073741824 \
      "$tests" --gtest_also_run_disabled_tests --gtest_filter='Http2Bench.*' | grep 'http2 one answer'
  fi
fi
echo "== node"
"$tests" --gtest_also_run_disabled_tests --gtest_filter='Http2Bench.*' | grep 'http2 one answer'
