"""Shared helpers for end-to-end tests: start the built binary, read its
announced address, stop it. Every process started here is stopped."""

import atexit
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("BRINDLOW_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "brindlow-k8s-proxy")

ADDRESS_RE = re.compile(rb"^starting to serve on (127\.0\.0\.1:(\d+))\n$")


_TEMP_ROOT = tempfile.mkdtemp(prefix="brindlow-e2e-")
atexit.register(shutil.rmtree, _TEMP_ROOT, ignore_errors=True)


def clean_env(**extra):
    """An environment without the variables the program or its loader reads,
    with HOME in a fresh temporary directory, plus extra."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    home = tempfile.mkdtemp(prefix="home-", dir=_TEMP_ROOT)
    env["HOME"] = home
    env.update(extra)
    return env


class Proxy:
    """The binary running in the background. Use as a context manager."""

    def __init__(self, env=None, args=(), wait_address=True, timeout=20, **popen):
        self.proc = subprocess.Popen([BINARY, *args], env=env if env is not None else clean_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        self.stdout_lines = []
        self.address = None
        self.port = None
        self._stderr = bytearray()
        # The drain task alone reads stderr: communicate() is kept off it
        # (see _communicate), or lines it took would be lost to stderr().
        self._err_pipe, self.proc.stderr = self.proc.stderr, None
        self._err_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._err_thread.start()
        if wait_address:
            self.wait_address(timeout)

    def _drain_stderr(self):
        for chunk in iter(lambda: self._err_pipe.read1(65536), b""):
            self._stderr += chunk

    def wait_address(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("proxy ended before serving: stdout=%r stderr=%r" %
                                     (self.stdout_lines, bytes(self._stderr)))
            self.stdout_lines.append(line)
            m = ADDRESS_RE.match(line)
            if m:
                self.address = m.group(1).decode()
                self.port = int(m.group(2))
                return self.address
        raise AssertionError("no address line")

    def stderr(self):
        return bytes(self._stderr)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig and returns (rest of stdout, exit status)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
        self._err_thread.join(timeout=5)
        return rest, self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.communicate(timeout=10)
        except Exception:
            pass


def proxy_for(testcase, server, prefix=None, **env):
    """A proxy toward server (KUBERNETES_MASTER), stopped when the test ends."""
    extra = {"KUBERNETES_MASTER": server}
    if prefix is not None:
        extra["API_PREFIX"] = prefix
    extra.update(env)
    p = Proxy(env=clean_env(**extra))
    testcase.addCleanup(p.__exit__)
    return p


def run(args=(), env=None, timeout=20, **kw):
    """Runs the binary to its end; returns CompletedProcess."""
    return subprocess.run([BINARY, *args], env=env if env is not None else clean_env(),
                          capture_output=True, timeout=timeout, **kw)


def address_space_limit(limit):
    """A preexec_fn for run(): caps the child's address space, so that memory
    running out shows at once as a failed allocation, not as a process that
    grows until the system ends it."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def sanitized_binary():
    """True for a binary built with a sanitizer: it reserves terabytes of
    address space at start and cannot run under an address-space limit."""
    with open(BINARY, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


FATAL_RE = re.compile(rb"^F\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} [^ :]+:\d+\] (.*)$", re.S)


def fatal_message(stderr):
    """The message of the last line on stderr, which must be a fatal line."""
    lines = stderr.rstrip(b"\n").split(b"\n")
    m = FATAL_RE.match(lines[-1])
    if not m:
        raise AssertionError("last stderr line is not a fatal line: %r" % stderr)
    return m.group(1)
