"""Peers for the credential end-to-end tests: kubeconfig files, a credential
plugin script driven by a behaviour file, and an identity provider (OpenID
discovery and token endpoints) on 127.0.0.1 port 0. Every process and
server started here is stopped by its owner."""

import base64
import json
import os
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

# A credential plugin: reads its behaviour from the JSON file named by its
# first argument, counts its runs, records what it was given, and answers.
PLUGIN = r'''#!/usr/bin/env python3
import fcntl, json, os, sys, time
cfg_path = sys.argv[1]
with open(cfg_path) as f:
    cfg = json.load(f)
base = os.path.dirname(cfg_path)
with open(os.path.join(base, "runs"), "a+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.seek(0)
    n = len(f.read()) + 1
    f.write("x")
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        fds.append((int(name), os.readlink("/proc/self/fd/" + name)))
    except OSError:
        pass
seen = {"argv": sys.argv[1:], "info": json.loads(os.environ.get("KUBERNETES_EXEC_INFO", "null")),
        "env": {k: os.environ.get(k) for k in cfg.get("show_env", [])}, "fds": fds, "pid": os.getpid()}
with open(os.path.join(base, "seen-%d.json" % n), "w") as f:
    json.dump(seen, f)
# Written whole under another name, then renamed: a reader never sees it half done.
with open(os.path.join(base, "pid.tmp"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(base, "pid.tmp"), os.path.join(base, "pid"))
if cfg.get("sleep"):
    time.sleep(cfg["sleep"])
if cfg.get("hold"):
    # Until the test releases it; never past the end of the proxy that ran it.
    parent = os.getppid()
    while not os.path.exists(os.path.join(base, "release")) and os.getppid() == parent:
        time.sleep(0.01)
if cfg.get("flood"):
    chunk = b"x" * 65536
    while True:
        sys.stdout.buffer.write(chunk)
sys.stderr.write(cfg.get("stderr", ""))
if "exit" in cfg:
    sys.exit(cfg["exit"])
if "raw" in cfg:
    sys.stdout.write(cfg["raw"])
    sys.exit(0)
status = {}
if cfg.get("token"):
    status["token"] = cfg["token"] + ("%d" % n if cfg.get("numbered") else "")
if cfg.get("expires") is not None:
    when = time.time() + cfg["expires"]
    status["expirationTimestamp"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))
for k in ("clientCertificateData", "clientKeyData"):
    if k in cfg:
        status[k] = cfg[k]
out = {"kind": "ExecCredential", "apiVersion": cfg.get("answerVersion", cfg["apiVersion"])}
if not cfg.get("noStatus"):
    out["status"] = status
print(json.dumps(out))
'''


class PluginDir:
    """A temporary directory holding the plugin script and its behaviour."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="brindlow-plugin-")
        self.path = self._tmp.name
        self.script = os.path.join(self.path, "plugin.py")
        with open(self.script, "w") as f:
            f.write(PLUGIN)
        os.chmod(self.script, 0o755)
        self.config = os.path.join(self.path, "behaviour.json")

    def behave(self, **cfg):
        tmp = self.config + ".new"
        with open(tmp, "w") as f:
            json.dump(cfg, f)
        os.replace(tmp, self.config)

    def runs(self):
        try:
            with open(os.path.join(self.path, "runs")) as f:
                return len(f.read())
        except FileNotFoundError:
            return 0

    def seen(self, n):
        with open(os.path.join(self.path, "seen-%d.json" % n)) as f:
            return json.load(f)

    def pid(self):
        with open(os.path.join(self.path, "pid")) as f:
            return int(f.read())

    def release(self):
        """Lets every held run of the plugin go on to its answer."""
        open(os.path.join(self.path, "release"), "w").close()

    def close(self):
        self._tmp.cleanup()


def kubeconfig(server, user, ca_pem=None, cluster_extra=None):
    """A kubeconfig document (JSON, which YAML reads too) with one context."""
    cluster = {"server": server}
    if ca_pem:
        cluster["certificate-authority-data"] = base64.b64encode(ca_pem).decode()
    cluster.update(cluster_extra or {})
    return {
        "apiVersion": "v1", "kind": "Config", "current-context": "c",
        "clusters": [{"name": "k", "cluster": cluster}],
        "users": [{"name": "u", "user": user}],
        "contexts": [{"name": "c", "context": {"cluster": "k", "user": "u"}}],
    }


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(exp, sub="someone"):
    """An unsigned JWT whose claims hold exp (seconds since the epoch)."""
    head = b64url(json.dumps({"alg": "none"}).encode())
    claims = b64url(json.dumps({"sub": sub, "exp": exp, "n": time.time()}).encode())
    return "%s.%s.c2ln" % (head, claims)


class IdentityProvider:
    """Discovery at /.well-known/openid-configuration and a token endpoint at
    /token. token(form, headers) returns (status, content type, body bytes)
    and, optionally, the reason phrase (none: the standard one, or nothing);
    every token request is recorded as (headers dict, form dict)."""

    def __init__(self, token=None, discovery=None, tls=None, delay=0.0):
        self.token = token
        self.discovery = discovery
        self.delay = delay
        self.token_requests = []
        self.discovery_requests = 0
        self._lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, ctype, body, reason=None):
                self.send_response(status, reason)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with owner._lock:
                    owner.discovery_requests += 1
                if self.path != "/.well-known/openid-configuration":
                    return self._send(404, "text/plain", b"not here")
                if owner.discovery:
                    return self._send(*owner.discovery(owner))
                doc = {"issuer": owner.url, "token_endpoint": owner.url + "/token"}
                self._send(200, "application/json", json.dumps(doc).encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode()
                form = {k: v[0] for k, v in parse_qs(raw).items()}
                headers = {k.lower(): v for k, v in self.headers.items()}
                with owner._lock:
                    owner.token_requests.append((headers, form))
                if owner.delay:
                    time.sleep(owner.delay)
                self._send(*owner.token(form, headers))

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        if tls:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self._server.server_address[1])

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def json_answer(status=200, **doc):
    return status, "application/json", json.dumps(doc).encode()
