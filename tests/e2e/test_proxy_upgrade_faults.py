"""Tunnels torn down abruptly, many at once, from either side: the proxy
keeps no descriptor and no task of them."""

import socket
import threading
import time
import unittest

from proxy_peers import (SWITCH_HEAD, TIMEOUT, UpgradeUpstream, all_tasks_waiting, open_fds, open_tasks,
                         proxy_let_go, reset, wait_for)
from proxyrun import Proxy, clean_env

TUNNELS = 200
AT_ONCE = 25


class AbruptEnds(unittest.TestCase):
    def setUp(self):
        self.gone = {}  # tunnel id -> how the upstream ends it
        self.up = UpgradeUpstream(self.behave)
        self.addCleanup(self.up.close)
        self.p = Proxy(env=clean_env(KUBERNETES_MASTER=self.up.url))
        self.addCleanup(self.p.__exit__)

    def behave(self, req, conn, rest):
        how = req.get("X-End")
        conn.sendall(SWITCH_HEAD)
        if how == "server-reset":
            conn.recv(1)
            reset(conn)
        elif how == "server-close":
            conn.recv(1)
            conn.shutdown(socket.SHUT_RDWR)
        else:
            # Echo until the proxy lets go of the connection.
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def tunnel(self, how):
        s = socket.create_connection(("127.0.0.1", self.p.port), timeout=TIMEOUT)
        port = s.getsockname()[1]
        try:
            s.sendall(b"GET /api/v1/x HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: test-echo\r\n"
                      b"X-End: %s\r\n\r\n" % how.encode())
            got = b""
            while not got.endswith(b"\r\n\r\n"):
                more = s.recv(1)
                if not more:
                    raise AssertionError("no 101 for " + how)
                got += more
            self.assertEqual(got, SWITCH_HEAD)
            s.sendall(b"x" * 1000)
            if how == "client-reset":
                reset(s)
            elif how == "client-close":
                s.close()
            else:
                # The server's end reaches the client.
                while True:
                    try:
                        if not s.recv(65536):
                            break
                    except ConnectionResetError:
                        break
        finally:
            s.close()
        return port

    def counts(self):
        return open_fds(self.p.proc.pid), open_tasks(self.p.proc.pid)

    def settle(self, baseline):
        """Waits until the counts are back at the baseline (or the time is up)."""
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            now = self.counts()
            if now[0] <= baseline[0] and now[1] <= baseline[1]:
                return now
            time.sleep(0.05)
        return self.counts()

    def test_many_tunnels_leave_nothing_behind(self):
        # One tunnel first, so that the process-wide tasks exist already.
        port = self.tunnel("client-close")
        # Its connection released and no task busy: its tasks are gone.
        wait_for(lambda: proxy_let_go(self.p.port, port) and all_tasks_waiting(self.p.proc.pid),
                 what="the first tunnel's end")
        baseline = self.counts()

        ways = ["client-reset", "client-close", "server-reset", "server-close"]
        failures = []

        def run(i):
            try:
                self.tunnel(ways[i % len(ways)])
            except Exception as e:  # reported below, in the test's own task
                failures.append(repr(e))
        for start in range(0, TUNNELS, AT_ONCE):
            threads = [threading.Thread(target=run, args=(i,)) for i in range(start, min(TUNNELS, start + AT_ONCE))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(TIMEOUT)
        self.assertEqual(failures, [])
        self.assertEqual(len(self.up.requests), TUNNELS + 1)

        after = self.settle(baseline)
        self.assertLessEqual(after[0], baseline[0], "descriptors left open")
        self.assertLessEqual(after[1], baseline[1], "tasks left running")
        # Resets are logged as failures of their direction; nothing else is.
        for line in self.p.stderr().decode().splitlines():
            self.assertRegex(line, r"\] Error proxying data from (client to backend|backend to client): ")


if __name__ == "__main__":
    unittest.main()
