#!/usr/bin/env bash
# Delivery delay of paced answers of known length (their 200 ms flush) for 20
# clients, with and without one client that stopped reading a large answer.
# Usage: bench/slow_reader.sh [path/to/brindlow-k8s-proxy]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/slow_reader.py "${1:-build/brindlow-k8s-proxy}"
