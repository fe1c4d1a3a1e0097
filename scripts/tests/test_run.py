"""`scripts/run` and `scripts/stop-relay` with the real relay and a stand-in
window: the relay that a run starts outlives its window, the next run reuses
it, and stop-relay ends it and nothing else."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELAY = os.environ.get("VORN_RELAY_BIN", os.path.join(ROOT, "build", "bin", "vorn-relay"))

# Stands in for the window: records that it ran, then closes at once.
WINDOW = """#!/bin/sh
echo "${XDG_DATA_HOME:-none}" >>"$VORN_TEST_WINDOWS"
"""


def free_port_pair():
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port < 65535 and not listening(port + 1):
            return port


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


@unittest.skipUnless(os.access(RELAY, os.X_OK), "vorn-relay is not built")
class LocalRelayOfMakeRun(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        build = os.path.join(self.home, "build")
        os.makedirs(os.path.join(build, "bin"))
        os.symlink(RELAY, os.path.join(build, "bin", "vorn-relay"))
        window = os.path.join(build, "bin", "vorn")
        with open(window, "w") as f:
            f.write(WINDOW)
        os.chmod(window, 0o755)
        self.port = free_port_pair()
        self.state = os.path.join(self.home, "state")
        self.windows = os.path.join(self.home, "windows.txt")
        self.env = {
            "PATH": os.environ["PATH"],
            "HOME": self.home,
            "XDG_STATE_HOME": self.state,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "DISPLAY": ":99",
            "BUILD": build,
            "VORN_RELAY_PORT": str(self.port),
            "VORN_TEST_WINDOWS": self.windows,
        }
        self.addCleanup(self.script, "stop-relay")

    def script(self, name, **extra):
        return subprocess.run(
            [os.path.join(ROOT, "scripts", name)],
            env={**self.env, **extra},
            capture_output=True,
            text=True,
            timeout=30,
        )

    def pidfile(self):
        return os.path.join(self.state, "vorn-relay", "relay.pid")

    def test_the_relay_outlives_the_window_and_serves_the_next_one(self):
        first = self.script("run")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("local relay started", first.stdout)
        self.assertIn(os.path.join(self.state, "vorn-relay", "relay.log"), first.stdout)
        # The first window has closed; the relay still answers on both ports.
        self.assertTrue(listening(self.port))
        self.assertTrue(listening(self.port + 1))
        with open(self.pidfile()) as f:
            pid = int(f.read())

        second = self.script("run", VORN_PROFILE="bob")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("using the relay already listening", second.stdout)
        with open(self.pidfile()) as f:
            self.assertEqual(int(f.read()), pid)
        with open(self.windows) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

        stopped = self.script("stop-relay")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertIn("local relay stopped", stopped.stdout)
        self.assertFalse(listening(self.port))
        self.assertFalse(os.path.exists(self.pidfile()))

    def test_stop_relay_leaves_a_process_it_did_not_start(self):
        self.assertIn("nothing to stop", self.script("stop-relay").stdout)
        # A recorded number now worn by another program: that program lives on.
        other = subprocess.Popen(["sleep", "30"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        os.makedirs(os.path.dirname(self.pidfile()))
        with open(self.pidfile(), "w") as f:
            f.write(f"{other.pid}\n")
        self.assertIn("already stopped", self.script("stop-relay").stdout)
        time.sleep(0.2)
        self.assertIsNone(other.poll())
        self.assertFalse(os.path.exists(self.pidfile()))

    def test_a_relay_that_cannot_start_is_reported(self):
        os.makedirs(os.path.join(self.state, "vorn-relay"))
        # A folder where the database file should be: the relay refuses to open it.
        os.makedirs(os.path.join(self.state, "vorn-relay", "relay.db"))
        failed = self.script("run")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("did not start", failed.stderr)
        self.assertFalse(os.path.exists(self.pidfile()))
        self.assertFalse(os.path.exists(self.windows))


if __name__ == "__main__":
    unittest.main()
