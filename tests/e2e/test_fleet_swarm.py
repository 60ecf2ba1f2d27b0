"""A few hundred simulated BMCs (sim/swarm, a tenth of them faulty: absent,
slow, lossy, wrong password, flapping, one session slot) scraped by a real
Prometheus through one corvane with a native module, with the machinery of
bench/run_fleet.py, for about a minute. Functional facts only: every
healthy BMC is up with every collector's ipmi_up 1 at every scrape, so no
faulty BMC made a healthy one fail; the exporter answers for the faulty
ones too, with ipmi_up 0 where the BMC cannot be read; and no healthy BMC
saw more than one session opened over the run.

The test process enters a network namespace of its own (root, unshare).
Skips without root, swarmd or Prometheus (fails under CI=true).
"""

import os
import shutil
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(harness.ROOT, "bench"))
import run_fleet  # noqa: E402

CI = os.environ.get("CI") == "true"
# An instrumented exporter runs several times slower: fewer BMCs keep the
# cold start (every BMC's first SDR walk) inside the scrape time-out, which
# what this test shows does not depend on.
COUNT = 100 if harness.SANITIZED else 300
INTERVAL = 15
DURATION = 60


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (a private network namespace, UDP 623)"
    for path in (run_fleet.SWARMD, run_fleet.PROMETHEUS, harness.BINARY):
        if not os.access(path, os.X_OK):
            return "missing: " + path
    return None


def setUpModule():
    reason = skip_reason()
    if reason is None:
        reason = harness.private_network()
    if reason:
        if CI:
            raise RuntimeError(reason)
        raise unittest.SkipTest(reason)


class FleetSwarmTest(unittest.TestCase):
    def test_faulty_bmcs_leave_healthy_ones_whole(self):
        fleet = run_fleet.Fleet(COUNT, "native", interval=INTERVAL, scrape_timeout=10,
                                module_timeout="5s", cache_ttl="30s")
        self.addCleanup(shutil.rmtree, fleet.tmp, ignore_errors=True)
        self.addCleanup(fleet.stop)
        fleet.start()
        m = fleet.run(DURATION, settle=DURATION / 2)
        report = run_fleet.report(m)

        healthy = m["healthy"]
        self.assertGreater(healthy["bmcs"], COUNT * 0.8, report)
        self.assertEqual(healthy["scraped"], healthy["bmcs"], report)
        self.assertEqual(healthy["targets_ever_down"], 0, report)
        self.assertEqual(healthy["ipmi_up_series_ever_0"], 0, report)
        self.assertEqual(m["per_role"]["ok"]["up_ratio"], 1.0, report)
        self.assertEqual(m["per_role"]["ok"]["ipmi_up_ratio"], 1.0, report)
        # Several scrapes of each: the session was held, not opened anew.
        self.assertGreaterEqual(m["per_role"]["ok"]["scrapes"], 2 * healthy["bmcs"], report)

        # The faulty ones are really faulty, and the exporter still answers
        # for them (up 1) with the collectors down.
        for role in ("absent", "wrong-password"):
            with self.subTest(role=role):
                self.assertEqual(m["per_role"][role]["up_ratio"], 1.0, report)
                self.assertEqual(m["per_role"][role]["ipmi_up_ratio"], 0.0, report)

        sessions = m["sessions"]
        self.assertLessEqual(sessions["max_per_healthy_bmc_since_start"], 1, report)
        self.assertEqual(sessions["corvane_opened_total_healthy_max"], 1, report)


if __name__ == "__main__":
    unittest.main()
