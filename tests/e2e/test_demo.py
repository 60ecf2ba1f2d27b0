"""scripts/demo as a newcomer runs it: `scripts/demo 2>&1 | tee demo.log`,
then Ctrl-C, which ends tee too. The demo stops corvane and the simulated
BMC all the same, corvane's stop sequence runs whole, and what the demo
writes stays below its build directory.

Runs the demo with --no-build in a network namespace of its own (the
simulated BMC takes UDP 623) and a temporary BUILD_DIR. Needs root and
sim/'s tools; skips otherwise. Everything started here is stopped by PID.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

DEMO = os.path.join(harness.ROOT, "scripts", "demo")
IN_PRIVATE_NETWORK = os.path.join(harness.ROOT, "scripts", "in-private-network")
FIXED = "/etc/travik-exporter/corvane.yaml"


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def skip_reason():
    missing = [t for t in ("ipmi_sim", "sdrcomp", "ipmitool", "gcc", "openssl", "curl", "ip")
               if not shutil.which(t)]
    if missing:
        return "missing " + ", ".join(missing) + " (scripts/install-deps)"
    if os.path.exists(FIXED):
        return FIXED + " exists: the demo would talk to the BMC it names"
    return None


@harness.needs_namespace
class PipedDemo(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            if os.environ.get("CI") == "true":
                self.fail(reason)
            self.skipTest(reason)
        self.build = tempfile.mkdtemp(prefix="corvane-demo-")
        self.addCleanup(shutil.rmtree, self.build, ignore_errors=True)
        self.started = []  # (pid, start time) of what the demo started
        self.addCleanup(self.end_leftovers)

    def end_leftovers(self):
        for pid, start in self.started:
            if start_time(pid) == start:
                os.kill(pid, signal.SIGKILL)

    def read_until(self, out, text, timeout=90):
        seen = b""
        deadline = time.time() + timeout
        while text.encode() not in seen:
            left = deadline - time.time()
            self.assertGreater(left, 0, "the demo never said %r:\n%s" % (text, seen.decode()))
            if select.select([out], [], [], left)[0]:
                chunk = os.read(out.fileno(), 4096)
                self.assertTrue(chunk, "the demo ended early:\n" + seen.decode())
                seen += chunk
        return seen.decode()

    def test_ctrl_c_through_a_dead_pipe_stops_everything(self):
        env = dict(os.environ, BUILD_DIR=self.build, PORT=str(harness.free_port()),
                   CORVANE_BINARY=harness.BINARY)
        for name in ("CORVANE_SIM_RUN", "CORVANE_SIM_PIDFILE", "CORVANE_SIM_PORT"):
            env.pop(name, None)
        demo = subprocess.Popen([IN_PRIVATE_NETWORK, "bash", DEMO, "--no-build"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        self.started.append((demo.pid, start_time(demo.pid)))
        try:
            self.read_until(demo.stdout, "Press Ctrl-C to stop.")
            # in-private-network and unshare exec: the demo is this PID, and
            # corvane its one child (setsid and the launcher exec too) once
            # the cat that printed the banner has ended.
            deadline = time.time() + 10
            while True:
                corvane = [(pid, start) for pid, state, start in harness.children_of(demo.pid)
                           if state != "Z"]
                if len(corvane) <= 1 or time.time() > deadline:
                    break
                time.sleep(0.05)
            # Whatever is there is ended at the test's end, pass or fail.
            pidfile = os.path.join(self.build, "demo-sim", "ipmi_sim.pid")
            with open(pidfile) as f:
                sim = int(f.read().split()[0])
            self.started += corvane + [(sim, start_time(sim))]
            self.assertEqual(len(corvane), 1, corvane)

            # Ctrl-C reaches tee as well: the pipe has no reader any more.
            demo.stdout.close()
            demo.send_signal(signal.SIGINT)
            rc = demo.wait(timeout=60)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
        self.assertEqual(rc, 0)  # corvane's own status: a clean stop
        for pid, start in self.started:
            deadline = time.time() + 10
            while start_time(pid) == start and time.time() < deadline:
                time.sleep(0.05)
            self.assertNotEqual(start_time(pid), start, "PID %d still running" % pid)
        with open(os.path.join(self.build, "demo", "exporter.log"), errors="replace") as f:
            log = f.read()
        for entry in ("Stopping Server", "Exit exporter server completed"):
            self.assertIn(entry, log)
        self.assertFalse(os.path.exists(pidfile))  # sim/stop went through


if __name__ == "__main__":
    unittest.main()
