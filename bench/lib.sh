# Shared by the proxy benchmarks (sourced): a scratch folder removed on exit
# (kept when KEEP_WORK is set, to read the peers' logs) together with every
# process recorded in PIDS, free ports, waiting for a port, cores kept apart,
# nginx and the proxy started, CPU time and peak memory of a process, one
# wrk run, and the two documents the benchmarks serve.

WORK=$(mktemp -d /tmp/brindlow-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers may run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Cores kept apart on a machine with 8 or more, so that the load, the
# upstream and the proxy under test do not take each other's time: wrk on
# LOAD_CPUS, upstreams on UP_CPUS, proxies on PROXY_CPUS. Scripts opt in.
LOAD_CPUS=${LOAD_CPUS:-0,1}
UP_CPUS=${UP_CPUS:-2,3}
PROXY_CPUS=${PROXY_CPUS:-4-7}

# pin_prefix CPUS: PIN holds the words that put a command on those cores
# (none where taskset is missing or the machine is smaller). A prefix, not a
# wrapper function, so that "${PIN[@]}" cmd & records the command's own PID.
pin_prefix() {
  PIN=()
  if [ -n "$1" ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then
    PIN=(taskset -c "$1")
  fi
}

# start_proxy NAME=VALUE...: $BINARY with only PATH, HOME ($WORK/home) and
# the given variables in its environment, on the cores in $START_CPUS when
# set, output in $WORK/proxy.out and .err; sets PROXY_PID and PROXY_PORT
# once it serves.
start_proxy() {
  : >"$WORK/proxy.out"
  pin_prefix "${START_CPUS:-}"
  "${PIN[@]}" env -i PATH="$PATH" HOME="$WORK/home" "$@" \
    "$BINARY" >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
  PROXY_PID=$!
  PIDS+=($PROXY_PID)
  for _ in $(seq 1 200); do
    grep -q '^starting to serve on ' "$WORK/proxy.out" 2>/dev/null && break
    sleep 0.05
  done
  PROXY_PORT=$(sed -n 's/^starting to serve on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/proxy.out")
  [ -n "$PROXY_PORT" ] || { echo "the proxy did not start:" >&2; cat "$WORK/proxy.err" >&2; exit 1; }
}

# rps PORT PATH: requests per second of one wrk run ($THREADS,
# $CONNECTIONS, $DURATION); failures are reported on stderr.
rps() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$1$2" \
    | awk '/^Requests\/sec:/ {print $2} /Non-2xx|Socket errors/ {print "errors: " $0 > "/dev/stderr"}'
}

# nginx_conf NAME SERVER-BLOCK: an nginx prefix folder under $WORK whose
# configuration holds the given http-level text.
nginx_conf() {  # name, server block
  mkdir -p "$WORK/$1/logs"
  cat >"$WORK/$1/nginx.conf" <<EOF
worker_processes ${NGINX_WORKERS:-2};
pid $WORK/$1/nginx.pid;
error_log $WORK/$1/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $WORK/$1/body;
  proxy_temp_path $WORK/$1/proxy;
  fastcgi_temp_path $WORK/$1/fastcgi;
  uwsgi_temp_path $WORK/$1/uwsgi;
  scgi_temp_path $WORK/$1/scgi;
  keepalive_requests 1000000;
  $2
}
EOF
}

# start_nginx NAME [CPUS]: nginx on the prefix folder nginx_conf made, in the
# foreground of a recorded process (NGINX_PID), on those cores when given,
# its stderr in $WORK/NAME/stderr.
start_nginx() {
  pin_prefix "${2:-}"
  "${PIN[@]}" nginx -p "$WORK/$1" -c "$WORK/$1/nginx.conf" -g 'daemon off;' 2>"$WORK/$1/stderr" &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
}

# stop_pid PID: ends one process this script started and waits for it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# tree_pids PID: the process and its children (nginx's workers).
tree_pids() {
  echo "$1"
  ps -o pid= --ppid "$1" 2>/dev/null || true
}

# cpu_ticks PID: clock ticks (user + system) used so far by the process and
# its children still running.
cpu_ticks() {
  local total=0 pid t
  for pid in $(tree_pids "$1"); do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}

# peak_rss_kib PID: peak resident set size (VmHWM) of the process and its
# children, summed, in KiB.
peak_rss_kib() {
  local total=0 pid k
  for pid in $(tree_pids "$1"); do
    k=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${k:-0}))
  done
  echo "$total"
}

# measure URL: "r/s p99-in-ms" of one wrk run ($THREADS threads,
# $CONNECTIONS connections, $DURATION seconds) on $MEASURE_CPUS when set;
# failures are reported on stderr.
measure() {
  pin_prefix "${MEASURE_CPUS:-}"
  "${PIN[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx|Socket errors/ { print "errors: " $0 > "/dev/stderr" }
    END { print rps, p99 }'
}

# nginx_front SCHEME [DIRECTIVE...]: nginx on $NGX_PORT passing every
# request to SCHEME://127.0.0.1:$UP_PORT on kept-alive HTTP/1.1 connections,
# unbuffered, with the given location directives added; started.
nginx_front() {
  local scheme=$1 extra="" directive
  shift
  for directive in "$@"; do
    extra+="      $directive
"
  done
  nginx_conf front "upstream api { server 127.0.0.1:$UP_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NGX_PORT;
    location / {
      proxy_pass $scheme://api;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_request_buffering off;
$extra    }
  }"
  start_nginx front
}

# make_documents DIR: a ~1 KiB Pod (small.json) and a ~4 MiB PodList (list.json).
make_documents() {
  mkdir -p "$1"
  python3 - "$1" <<'EOF'
import json, sys
d = sys.argv[1]
item = {"metadata": {"name": "pod-0000", "namespace": "default", "uid": "0" * 36,
                     "labels": {"app": "bench", "tier": "backend"}},
        "spec": {"nodeName": "node-1", "containers": [{"name": "c", "image": "registry.example/app:1.0"}]},
        "status": {"phase": "Running", "podIP": "10.0.0.1"}}
small = {"kind": "Pod", "apiVersion": "v1", **item}
while len(json.dumps(small)) < 1000:
    small["metadata"]["labels"]["pad-%d" % len(small["metadata"]["labels"])] = "x" * 20
open(d + "/small.json", "w").write(json.dumps(small))
items, total = [], 0
while total < 4 * 1024 * 1024:
    i = json.loads(json.dumps(item))
    i["metadata"]["name"] = "pod-%05d" % len(items)
    items.append(i)
    total += len(json.dumps(i))
open(d + "/list.json", "w").write(json.dumps({"kind": "PodList", "apiVersion": "v1", "items": items}))
EOF
}

# self_signed_upstream: $WORK/server.crt and server.key, a self-signed
# certificate for upstream.bench and 127.0.0.1 (its own CA).
self_signed_upstream() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$WORK/server.key" -out "$WORK/server.crt" -subj /CN=upstream.bench \
    -addext "subjectAltName=DNS:upstream.bench,IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
    2>/dev/null
  chmod 644 "$WORK/server.key"
}

# write_kubeconfig FILE SERVER CA-FILE USER-YAML: a one-context kubeconfig.
write_kubeconfig() {
  cat >"$1" <<EOF
apiVersion: v1
kind: Config
current-context: bench
clusters:
- name: upstream
  cluster:
    server: $2
    certificate-authority-data: $(base64 -w0 "$3")
users:
- name: bench
  user: $4
contexts:
- name: bench
  context:
    cluster: upstream
    user: bench
EOF
}
