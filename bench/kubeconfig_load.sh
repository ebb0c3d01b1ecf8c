#!/bin/sh
# Time the kubeconfig load of the built binary on a kubeconfig with 1,000
# clusters, users and contexts. The binary is asked for a context the file
# lacks, so it ends right after reading and decoding the file; the same run
# with an empty kubeconfig is subtracted, leaving the load itself. The best
# run shows the cost on a quiet machine; the median includes its noise.
# Usage: bench/kubeconfig_load.sh [path/to/brindlow-k8s-proxy]
set -eu
BINARY=${1:-build/brindlow-k8s-proxy}
exec python3 - "$BINARY" <<'PY'
import base64, os, statistics, subprocess, sys, tempfile, time

binary = sys.argv[1]
RUNS = 25

def kubeconfig(entries, ca_bytes):
    ca = base64.b64encode(os.urandom(ca_bytes)).decode() if ca_bytes else ""
    lines = ["apiVersion: v1", "kind: Config", "current-context: ctx-0", "clusters:"]
    for i in range(entries):
        lines += [f"- name: cluster-{i}", "  cluster:", f"    server: https://10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}:6443"]
        if ca:
            lines.append(f"    certificate-authority-data: {ca}")
    lines.append("users:")
    for i in range(entries):
        lines += [f"- name: user-{i}", "  user:", f"    token: token-{i}-{'x' * 40}"]
    lines.append("contexts:")
    for i in range(entries):
        lines += [f"- name: ctx-{i}", "  context:", f"    cluster: cluster-{i}", f"    user: user-{i}",
                  "    namespace: default"]
    return ("\n".join(lines) + "\n").encode()

def timings_ms(path, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "KUBECONFIG": path, "KUBECONFIG_CONTEXT": "no-such-context"}
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        r = subprocess.run([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        times.append((time.perf_counter() - start) * 1000)
        if r.returncode != 255 or b'context "no-such-context" does not exist' not in r.stderr:
            sys.exit("unexpected result: %r" % r.stderr)
    return min(times), statistics.median(times)

with tempfile.TemporaryDirectory(prefix="brindlow-bench-") as d:
    files = {
        "empty kubeconfig (baseline)": b"",
        "1,000 clusters, users and contexts": kubeconfig(1000, 0),
        "1,000 of each, 1.2 KB CA data per cluster": kubeconfig(1000, 1200),
    }
    baseline = None
    for name, data in files.items():
        path = os.path.join(d, "config")
        with open(path, "wb") as f:
            f.write(data)
        best, median = timings_ms(path, d)
        if baseline is None:
            baseline = (best, median)
            print(f"{name}: process best {best:.1f} ms, median {median:.1f} ms")
        else:
            print(f"{name} ({len(data) / 1024:.0f} KiB): load best {best - baseline[0]:.1f} ms, "
                  f"median {median - baseline[1]:.1f} ms (of {RUNS} runs)")
PY
