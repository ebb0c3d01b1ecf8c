"""The entry routine as a black box: version report, progress lines,
signals, fatal start-up, standard descriptors."""

import json
import os
import platform
import re
import signal
import subprocess
import unittest

from proxy_peers import wait_for
from proxyrun import BINARY, Proxy, clean_env, fatal_message, run


def waiting_in_open(pid):
    """True when the process's main task waits in an open (openat) call."""
    openat = {"x86_64": 257, "aarch64": 56}[platform.machine()]
    with open("/proc/%d/syscall" % pid) as f:
        return f.read().split()[0] == str(openat)


def _signal_mask(path, field):
    with open(path) as f:
        mask = int(next(l for l in f if l.startswith(field + ":")).split()[1], 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


def held_pending(pid, sig):
    """True when sig is pending for the process and blocked in every task, so
    that nothing can act on it until a task takes it."""
    if sig not in _signal_mask("/proc/%d/status" % pid, "ShdPnd"):
        return False
    tasks = os.listdir("/proc/%d/task" % pid)
    return all(sig in _signal_mask("/proc/%d/task/%s/status" % (pid, t), "SigBlk") for t in tasks)


class VersionReport(unittest.TestCase):
    def test_version_report_is_one_json_line(self):
        for args in (["version"], ["version", "extra", "args"]):
            env = clean_env(KUBECONFIG="/does/not/exist")
            r = run(args, env=env)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, b"")
            self.assertTrue(r.stdout.endswith(b"\n"))
            self.assertEqual(r.stdout.count(b"\n"), 1)
            self.assertRegex(r.stdout, rb'^\{"gitVersion":"\d+\.\d+\.\d+","gitCommit":"[0-9a-f]{40}"\}\n$')
            data = json.loads(r.stdout)
            self.assertEqual(list(data), ["gitVersion", "gitCommit"])

    def test_version_with_stdout_closed(self):
        r = subprocess.run([BINARY, "version"], env=clean_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=10, pass_fds=(),
                           preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")

    def test_version_into_broken_pipe_dies_by_sigpipe(self):
        r_fd, w_fd = os.pipe()
        os.close(r_fd)
        # Inherit SIGPIPE as ignored: the program must still die by it.
        p = subprocess.Popen([BINARY, "version"], env=clean_env(), stdout=w_fd, stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        os.close(w_fd)
        p.communicate(timeout=10)
        self.assertEqual(p.returncode, -signal.SIGPIPE)

    def test_other_first_arguments_start_the_proxy(self):
        for args in ([], ["Version"], ["--version"], ["version "], ["x", "version"]):
            with Proxy(args=args) as p:
                self.assertTrue(p.stdout_lines[0].startswith(b"~~ Brindlow K8s Proxy, '"), args)
                _, status = p.stop()
                self.assertEqual(status, 0)


class StartAndStop(unittest.TestCase):
    def test_progress_lines_and_sigterm(self):
        with Proxy() as p:
            version = json.loads(run(["version"]).stdout)["gitVersion"]
            self.assertEqual(p.stdout_lines[:3], [
                ("~~ Brindlow K8s Proxy, '%s' ~~\n" % version).encode(),
                b"kubeconfig: \n",
                b"api prefix: /\n",
            ])
            self.assertRegex(p.stdout_lines[3], rb"^starting to serve on 127\.0\.0\.1:[1-9]\d*\n$")
            rest, status = p.stop(signal.SIGTERM)
            self.assertEqual(rest, b"shutting down ...\n")
            self.assertEqual(status, 0)
            self.assertNotIn(b"\nF", b"\n" + p.stderr())

    def test_sigint_even_when_inherited_as_ignored(self):
        with Proxy(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) as p:
            rest, status = p.stop(signal.SIGINT)
            self.assertEqual(rest, b"shutting down ...\n")
            self.assertEqual(status, 0)

    def test_both_signals_together_give_one_shutdown(self):
        with Proxy() as p:
            p.proc.send_signal(signal.SIGINT)
            p.proc.send_signal(signal.SIGTERM)
            rest, status = p.stop()
            self.assertEqual(rest, b"shutting down ...\n")
            self.assertEqual(status, 0)

    def test_listener_is_bound_before_the_address_line(self):
        import socket
        with Proxy() as p:
            s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
            s.close()
            p.stop()

    def test_signal_during_startup_waits_for_startup(self):
        # A FIFO as kubeconfig holds the loader in its read until we write.
        d = clean_env()["HOME"]
        fifo = os.path.join(d, "kubeconfig")
        os.mkfifo(fifo)
        env = clean_env(KUBECONFIG=fifo)
        with Proxy(env=env, wait_address=False) as p:
            line = p.proc.stdout.readline()
            self.assertTrue(line.startswith(b"~~ Brindlow"))
            p.proc.stdout.readline()
            p.proc.stdout.readline()
            # The loader waits in its open of the FIFO; the signal sent then
            # stays pending (blocked) instead of ending the process.
            wait_for(lambda: waiting_in_open(p.proc.pid), what="the loader's open of the FIFO")
            p.proc.send_signal(signal.SIGINT)
            wait_for(lambda: p.proc.poll() is not None or held_pending(p.proc.pid, signal.SIGINT),
                     what="the signal to be pending or acted on")
            self.assertIsNone(p.proc.poll())
            with open(fifo, "w"):
                pass  # empty kubeconfig
            rest, status = p.stop()
            self.assertRegex(rest, rb"^starting to serve on 127\.0\.0\.1:\d+\nshutting down \.\.\.\n$")
            self.assertEqual(status, 0)


class Prefix(unittest.TestCase):
    def test_prefix_normalisation(self):
        cases = [("", "/"), ("/api", "/api/"), ("/api/", "/api/"), ("cluster", "cluster/"),
                 ("/a//", "/a//")]
        for given, want in cases:
            env = clean_env(API_PREFIX=given)
            # The line comes before the proxy is built, which refuses prefixes
            # that are not clean absolute paths.
            with Proxy(env=env, wait_address=False) as p:
                line = b""
                while not line.startswith(b"api prefix: "):
                    line = p.proc.stdout.readline()
                    self.assertNotEqual(line, b"", given)
                self.assertEqual(line, ("api prefix: %s\n" % want).encode(), given)
                p.stop()


class FatalStartup(unittest.TestCase):
    def test_missing_kubeconfig(self):
        env = clean_env(KUBECONFIG="/nonexistent/kubeconfig")
        r = run(env=env)
        self.assertEqual(r.returncode, 255)
        lines = r.stdout.split(b"\n")
        self.assertTrue(lines[0].startswith(b"~~ Brindlow K8s Proxy"))
        self.assertEqual(lines[1:4], [b"kubeconfig: /nonexistent/kubeconfig", b"api prefix: /", b""])
        self.assertEqual(fatal_message(r.stderr),
                         b"failed to initialize kubeconfigstat /nonexistent/kubeconfig: no such file or directory")
        self.assertRegex(r.stderr.split(b"\n")[-2], rb"^F\d{4} [\d:.]+ [ \d]{7} main\.cpp:\d+\] ")

    def test_odd_environment_values_printed_as_read(self):
        odd = b"/tmp/ a\tb \xff\xfe\n" + b"x" * 100000
        env = {k.encode(): v.encode() for k, v in clean_env().items()}
        env[b"KUBECONFIG"] = odd
        r = subprocess.run([BINARY], env=env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"kubeconfig: " + odd + b"\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
