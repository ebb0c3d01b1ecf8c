#!/usr/bin/env bash
# Delivery delay of paced answers of known length (their 200 ms flush) for 20
# clients, with and without one client that stopped reading, before and after
# timed flushes moved out of the timer task (commit 55f3170): before it, a
# timer flush that waited in send() on the stalled client's full socket held
# up every other answer's flush.
# Usage: bench/slow_reader.sh [after-binary [before-binary]]
# Without a before-binary, the commit before the change is built under
# ${TMPDIR:-/tmp}/brindlow-before-timed-flush-workers (kept for later runs).
set -euo pipefail
cd "$(dirname "$0")/.."
AFTER=${1:-build/brindlow-k8s-proxy}
BEFORE=${2:-}
if [ -z "$BEFORE" ]; then
  DIR=${TMPDIR:-/tmp}/brindlow-before-timed-flush-workers
  BEFORE=$DIR/build/brindlow-k8s-proxy
  if [ ! -x "$BEFORE" ]; then
    rm -rf "$DIR" && mkdir -p "$DIR/src"
    git archive 55f3170^ | tar -x -C "$DIR/src"
    cmake -S "$DIR/src" -B "$DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$DIR/build" -j"${JOBS:-4}" --target brindlow-k8s-proxy >/dev/null
  fi
fi
echo "before (timer task flushes itself): $BEFORE"
python3 bench/slow_reader.py "$BEFORE"
echo
echo "after (flush workers): $AFTER"
python3 bench/slow_reader.py "$AFTER"
