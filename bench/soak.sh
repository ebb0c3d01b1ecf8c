#!/usr/bin/env bash
# Soak of the proxy against a faulty upstream: many proxied requests over
# persistent client connections (the upstream resets 1 % of its connections
# mid-body, stalls 1 % and answers a malformed head 0.1 % of the time), then
# concurrent watch streams, then upgrade tunnels. Reports whether the proxy
# survived, its descriptors and threads before and after (after a settle
# time, against the idle baseline), its resident memory over time, and every
# answer the clients saw, by what the upstream did.
#
# Usage: bench/soak.sh [path/to/brindlow-k8s-proxy]
# Counts by environment (defaults are the full soak; the short form is
# SOAK_REQUESTS=20000 SOAK_WATCHES=50 SOAK_WATCH_SECONDS=10 SOAK_TUNNELS=20):
#   SOAK_REQUESTS (1000000)  SOAK_CONNECTIONS (200)  SOAK_WATCHES (500)
#   SOAK_WATCH_SECONDS (60)  SOAK_TUNNELS (100)  SOAK_STALL_SECONDS (2)
#   SOAK_SETTLE_SECONDS (100: past the pool's 90 s idle timeout)  SOAK_UPSTREAM_WORKERS (4)  SOAK_SEED (1)
set -euo pipefail
cd "$(dirname "$0")/.."
BINARY=$(realpath "${1:-build/brindlow-k8s-proxy}")
REQUESTS=${SOAK_REQUESTS:-1000000}
CONNECTIONS=${SOAK_CONNECTIONS:-200}
WATCHES=${SOAK_WATCHES:-500}
WATCH_SECONDS=${SOAK_WATCH_SECONDS:-60}
TUNNELS=${SOAK_TUNNELS:-100}
STALL=${SOAK_STALL_SECONDS:-2}
SETTLE=${SOAK_SETTLE_SECONDS:-100}
WORKERS=${SOAK_UPSTREAM_WORKERS:-4}
SEED=${SOAK_SEED:-1}
PEERS=bench/soak_peers.py
source bench/lib.sh
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$WORK/stats" "$WORK/home"
# The upstream closes connections idle for longer than this, so the proxy's
# pool empties during the settle time and descriptors can return to baseline.
python3 "$PEERS" upstream "$WORK/up.port" "$WORK/stats" "$WORKERS" "$STALL" 5 &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/up.port" ] && break; sleep 0.05; done
UP_PORT=$(cat "$WORK/up.port")
wait_port "$UP_PORT"

start_proxy KUBERNETES_MASTER="http://127.0.0.1:$UP_PORT"
PORT=$PROXY_PORT

# Connections the proxy holds to the upstream: its pool keeps up to two idle
# ones until their idle timeout.
upstream_conns() { ss -tanH state established state close-wait "( dport = :$UP_PORT )" 2>/dev/null | wc -l; }

# descriptors threads rss-KiB of the proxy; "gone" once it has exited.
probe() {
  if [ -d "/proc/$PROXY_PID" ]; then
    echo "$(ls "/proc/$PROXY_PID/fd" 2>/dev/null | wc -l) $(awk '/^Threads:/{print $2}' "/proc/$PROXY_PID/status")" \
      "$(awk '/^VmRSS:/{print $2}' "/proc/$PROXY_PID/status")"
  else
    echo gone
  fi
}
PHASE=idle
echo "$PHASE" >"$WORK/phase"
( start=$(date +%s); while :; do echo "$(( $(date +%s) - start )) $(cat "$WORK/phase") $(probe)"; sleep 1; done ) \
  >"$WORK/samples" 2>/dev/null &
PIDS+=($!)

# One of each kind first: threads and descriptors the proxy starts once, on
# first use, belong to the baseline.
python3 "$PEERS" load "$PORT" 20 2 "$SEED" "$WORK/warm.json"
python3 "$PEERS" watches "$PORT" 1 1 "$WORK/warm.json"
python3 "$PEERS" tunnels "$PORT" 1 "$WORK/warm.json"
sleep 1
cp -r "$WORK/stats" "$WORK/stats-warm"  # the upstream's counts of the warm-up, left out below
read -r FD0 TH0 RSS0 <<<"$(probe)"
UP0=$(upstream_conns)
START=$(date +%s)
phase() { echo "$1" >"$WORK/phase"; echo "== $1" >&2; }

phase "requests"
python3 "$PEERS" load "$PORT" "$REQUESTS" "$CONNECTIONS" "$SEED" "$WORK/load.json"
phase "watches"
python3 "$PEERS" watches "$PORT" "$WATCHES" "$WATCH_SECONDS" "$WORK/watch.json"
phase "tunnels"
python3 "$PEERS" tunnels "$PORT" "$TUNNELS" "$WORK/tunnel.json"
phase "settle"
sleep "$SETTLE"
read -r FD1 TH1 RSS1 <<<"$(probe)"
UP1=$(upstream_conns)
phase "done"

CRASHED=0
if [ ! -d "/proc/$PROXY_PID" ]; then CRASHED=1; fi
if grep -qE 'AddressSanitizer|runtime error|terminate called|Segmentation|Aborted' "$WORK/proxy.err"; then CRASHED=1; fi

python3 - "$WORK" "$REQUESTS" "$CONNECTIONS" "$WATCHES" "$WATCH_SECONDS" "$TUNNELS" "$CRASHED" \
  "$FD0" "$TH0" "$RSS0" "$FD1" "$TH1" "$RSS1" "$(( $(date +%s) - START ))" "$UP0" "$UP1" "$SETTLE" <<'EOF'
import glob, json, sys
work, requests, conns, watches, wsecs, tunnels, crashed = sys.argv[1:8]
fd0, th0, rss0, fd1, th1, rss1, elapsed, up0, up1, settle = sys.argv[8:18]
load = json.load(open(work + "/load.json"))
watch = json.load(open(work + "/watch.json"))
tunnel = json.load(open(work + "/tunnel.json"))
did = {}
for path in glob.glob(work + "/stats/*.json"):
    for k, v in json.load(open(path)).items():
        did[k] = did.get(k, 0) + v
for path in glob.glob(work + "/stats-warm/*.json"):
    for k, v in json.load(open(path)).items():
        did[k] = did.get(k, 0) - v

print("soak: %s requests over %s connections (%.0f s, %.0f req/s), %s watches for %s s, %s tunnels"
      % (requests, conns, load["seconds"], int(requests) / load["seconds"], watches, wsecs, tunnels))
print("proxy crashed: %s" % ("yes" if crashed != "0" else "no (0)"))
print()
print("| proxy | before (after warm-up) | after (%s s settled) |" % settle)
print("|---|---|---|")
print("| descriptors | %s | %s |" % (fd0, fd1))
print("| threads | %s | %s |" % (th0, th1))
print("| RSS KiB | %s | %s |" % (rss0, rss1))
print("| of the descriptors: pooled connections to the upstream | %s | %s |" % (up0, up1))
print()
outcomes = sorted({o for row in load["table"].values() for o in row})
print("| upstream did | times (upstream count) | " + " | ".join(outcomes) + " |")
print("|---|---|" + "---|" * len(outcomes))
for kind in ("ok", "stall", "reset", "malformed"):
    row = load["table"].get(kind, {})
    print("| %s | %d (%d) | %s |" % (kind, sum(row.values()), did.get(kind, 0),
                                   " | ".join(str(row.get(o, 0)) for o in outcomes)))
print()
print("| watch streams (upstream saw %d) | %s | events %d, fewest on one stream %d |"
      % (did.get("watch", 0), ", ".join("%s: %d" % kv for kv in sorted(watch["table"].items())),
         watch["events"], watch["min_events"]))
print("| tunnels (upstream saw %d) | %s |" % (did.get("tunnel", 0),
                                            ", ".join("%s: %d" % kv for kv in sorted(tunnel["table"].items()))))
print()
# RSS over time: the peak of each phase and the last sample.
phases = {}
order = []
for line in open(work + "/samples"):
    parts = line.split()
    if len(parts) != 5:
        continue
    t, phase, fds, threads, rss = parts
    if phase not in phases:
        phases[phase] = []
        order.append(phase)
    phases[phase].append((int(t), int(fds), int(threads), int(rss)))
series = [(t, rss) for phase in order for (t, _, _, rss) in phases[phase]]
print("RSS KiB every 10 s: " + " ".join(str(rss) for t, rss in series if t % 10 == 0))
print()
print("| phase | seconds | RSS KiB first / peak / last | descriptors peak | threads peak |")
print("|---|---|---|---|---|")
for phase in order:
    s = phases[phase]
    print("| %s | %d-%d | %d / %d / %d | %d | %d |" % (phase, s[0][0], s[-1][0], s[0][3], max(x[3] for x in s),
                                                     s[-1][3], max(x[1] for x in s), max(x[2] for x in s)))
EOF
