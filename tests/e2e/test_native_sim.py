"""The native sensor and event-log records against what the real ipmitool
prints for the same simulated BMC, in the same run: the bytes the BMC answers
are captured with ipmitool's raw command (bmc_capture.py), read through the
native walks (native_parity), and set beside ipmitool's "sdr elist full",
"sdr elist compact" and "sel list", sensor for sensor and entry for entry.
Each of the three sensor sets: default, vendor, and odd (unusual conversion
factors). Skipped where ipmi_sim is not installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

import bmc_capture
from harness import ROOT
from test_sdr_sim import PrivateSim

NATIVE_PARITY = os.environ.get("CORVANE_NATIVE_PARITY",
                               os.path.join(ROOT, "build", "tests", "e2e", "native_parity"))


class NativeRecordsEqualIpmitools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("ipmi_sim", "sdrcomp", "ipmitool", "gcc") if not shutil.which(t)]
        if not os.path.exists("/usr/include/OpenIPMI/mcserv.h"):
            missing.append("libopenipmi-dev")
        if not os.path.exists(NATIVE_PARITY):
            missing.append(NATIVE_PARITY)
        if missing:
            if os.environ.get("CI") == "true":
                raise RuntimeError("missing: " + ", ".join(missing))
            raise unittest.SkipTest("missing: " + ", ".join(missing))

    def check(self, sensors):
        with PrivateSim(sensors) as sim, tempfile.TemporaryDirectory() as d:
            raw = bmc_capture.Raw(["-I", "lanplus", "-H", "127.0.0.1", "-p", str(sim.port),
                                   "-U", "admin", "-E"],
                                  env=dict(sim.env, IPMI_PASSWORD="corvane-demo"))
            paths = {}
            paths["capture"] = os.path.join(d, "capture.txt")
            with open(paths["capture"], "w") as f:
                f.write(bmc_capture.capture(raw))
            for words in (("sdr", "elist", "full"), ("sdr", "elist", "compact"),
                          ("sel", "list")):
                paths[words] = os.path.join(d, "_".join(words) + ".txt")
                with open(paths[words], "w") as f:
                    f.write(sim.ipmitool(*words))
            p = subprocess.run([NATIVE_PARITY, paths["capture"], paths[("sdr", "elist", "full")],
                                paths[("sdr", "elist", "compact")], paths[("sel", "list")]],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_default_set(self):
        self.assertIn("equal: 24 full and 2 compact sensors, 9 entries", self.check("default"))

    def test_vendor_set(self):
        self.assertIn("equal: 27 full and 1 compact sensors, 9 entries", self.check("vendor"))

    def test_odd_set(self):
        self.assertIn("equal: 38 full and 3 compact sensors, 9 entries", self.check("odd"))


if __name__ == "__main__":
    unittest.main()
