"""extra_metrics against the real ipmitool and the simulated BMC (sim/), in
both of its naming schemes: the ipmi_* sensor families with their values and
states, every collector up, last-success times and durations that match what
the ipmitool runs took, and a page that promtool accepts."""

import math
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import (ROOT, SERVER_CONFIG, Exporter, needs_namespace, parse_metrics,
                     promtool_accepts, value)
from test_sim import Sim, udp_port_taken

TRIM = os.path.join(ROOT, "scripts", "trim-enterprise-numbers")
SIM_BMC = """bmc:
  host: 127.0.0.1
  user: admin
  password: corvane-demo
  timeout: 10s
  retries: 0
  cache_ttl: 1s
"""
EXTRAS = SERVER_CONFIG + "extra_metrics: [sensors, status]\n"
COMMANDS = {"bmc": ("mc info", "lan print"), "chassis": ("chassis status",),
            "dcmi": ("dcmi power reading",), "sel": ("sel info", "sel list"),
            "ipmi": ("sdr elist full",)}

# Runs the real ipmitool and notes, per run, when it started and ended and
# its arguments. In C rather than a shell script, so that what it adds to
# every run (about a millisecond) stays small beside what it measures.
TIMING_SHIM = r"""
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
extern char **environ;
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
int main(int argc, char **argv) {
  (void)argc;
  double start = now();
  pid_t pid;
  argv[0] = REAL;
  if (posix_spawn(&pid, REAL, NULL, NULL, argv, environ) != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  double end = now();
  FILE *f = fopen(LOG, "a");
  if (f) {
    fprintf(f, "%.6f %.6f", start, end);
    for (char **a = argv + 1; *a; a++) fprintf(f, " %s", *a);
    fputc('\n', f);
    fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
"""


def runs(log):
    """{command words: [(start, end) of each run, in order]}, wall times."""
    out = {}
    with open(log) as f:
        for line in f:
            start, end, args = line.rstrip("\n").split(" ", 2)
            words = re.sub(r"^(-[HUIp] \S+ |-E )*", "", args)
            out.setdefault(words, []).append((float(start), float(end)))
    return out


# The page prints what the exporter measured; the shim's and the test's
# clocks are the same wall clock. Only rounding separates them.
CLOCK = 0.005


def run_matches(took, success, timing, commands, k, launched, sent, received, scrape_time):
    """True when the k-th last run of the collector's commands can be the run
    the page describes. Each relation holds however loaded the machine is:
    a run starts before its first command and ends (its success stamped)
    after its last one; it starts after the previous run of the same
    commands ended (a collector's runs do not overlap), and after the
    exporter was launched; a run of the scrape-time commands lies within the
    scrape's own span."""
    if not all(len(timing.get(w, [])) >= k for w in commands):
        return False
    this = [timing[w][-k] for w in commands]
    before = [timing[w][-k - 1] for w in commands if len(timing[w]) > k]
    spent = sum(end - start for start, end in this)
    first_start = min(start for start, _ in this)
    last_end = max(end for _, end in this)
    run_began_after = max([end for _, end in before] + [sent if scrape_time else launched])
    if scrape_time and not sent - CLOCK <= first_start:
        return False
    return (spent - CLOCK <= took and success - first_start - CLOCK <= took and
            took <= success - run_began_after + CLOCK and
            last_end - CLOCK <= success <= received + CLOCK)


@needs_namespace
class ExtrasAgainstTheSimulator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if udp_port_taken(623):
            raise unittest.SkipTest("UDP 623 is taken: another BMC simulator runs here")

    def exporter(self, sensors):
        sim = Sim()
        sim.env["CORVANE_SIM_SENSORS"] = sensors
        try:
            sim.start()
        except (RuntimeError, OSError) as err:
            if os.environ.get("CI") == "true":
                raise
            self.skipTest(str(err))
        self.addCleanup(sim.stop)
        e = Exporter(config=EXTRAS, fixed_config=SIM_BMC, real_ipmitool=True)
        self.addCleanup(e.close)
        shim_dir = os.path.join(e.tmp, "shim")
        os.makedirs(shim_dir)
        self.timing = os.path.join(e.tmp, "timing.log")
        source = os.path.join(e.tmp, "shim.c")
        with open(source, "w") as f:
            f.write(TIMING_SHIM)
        subprocess.run(["gcc", "-O2", "-o", os.path.join(shim_dir, "ipmitool"), source,
                        '-DREAL="%s"' % shutil.which("ipmitool"), '-DLOG="%s"' % self.timing],
                       check=True, timeout=60)
        home = os.path.join(e.tmp, "home")
        subprocess.run([TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                       check=True, timeout=60)
        e.env.update(PATH=shim_dir + ":" + e.env["PATH"], HOME=home)
        self.launched = time.time()
        e.start()
        return e

    def settle(self, e):
        """A page on which every collector has run and succeeded."""
        deadline = time.time() + 60
        while True:
            page = e.metrics()
            s = parse_metrics(page)
            if all(value(s, "ipmi_up", collector=c) == 1 for c in COMMANDS) and \
                    any(k[0] == "ipmi_temperature_celsius" for k in s):
                return page, s
            self.assertLess(time.time(), deadline, page)
            time.sleep(0.3)

    def check_status(self, s, sent, received):
        """Every collector up, and its duration and last success those of one
        of its last runs as the shim timed them (one of the last few: a
        background refresh may end between the hand-over and the status).
        How much the duration adds to the commands' time is a figure of
        bench/collector_timing.py, not a bound of this test."""
        timing = runs(self.timing)
        for c, commands in COMMANDS.items():
            self.assertEqual(value(s, "ipmi_up", collector=c), 1, c)
            success = value(s, "corvane_collector_last_success_timestamp_seconds", collector=c)
            took = value(s, "corvane_collector_duration_seconds", collector=c)
            scrape_time = c not in ("sel", "ipmi")
            self.assertTrue(
                any(run_matches(took, success, timing, commands, k, self.launched, sent,
                                received, scrape_time) for k in range(1, 4)),
                "%s: %.4f s ending at %.4f on the page; scrape %.4f to %.4f; the runs: %s"
                % (c, took, success, sent, received,
                   {w: timing.get(w, [])[-4:] for w in commands}))

    def test_default_names(self):
        e = self.exporter("default")
        page, s = self.settle(e)
        sent = time.time()
        page = e.metrics()
        received = time.time()
        s = parse_metrics(page)
        self.check_status(s, sent, received)
        promtool_accepts(self, page.encode())
        # The designed families read the default names as before.
        self.assertEqual(value(s, "fan_speed_rpm", fan="1", location="front"), 5880)
        self.assertEqual(value(s, "fan_speed_state", fan="2", location="rear"), 1)
        self.assertEqual(value(s, "psu_power_watts", psu="1", type="vin"), 230)
        self.assertEqual(value(s, "chassis_power_status"), 1)
        self.assertEqual(value(s, "sel_logs_count"), 9)
        # And the same sensors under the ipmi_* names.
        self.assertEqual(value(s, "ipmi_fan_speed_rpm", id="0x30", name="FAN1_Speed_F",
                               entity="29.1"), 5880)
        self.assertEqual(value(s, "ipmi_fan_speed_state", id="0x33", name="FAN2_Speed_R",
                               entity="29.2"), 2)
        self.assertEqual(value(s, "ipmi_current_amperes", id="0x51", name="PSU1_IIN",
                               entity="10.1"), 1.2)
        self.assertTrue(math.isnan(value(s, "ipmi_sensor_state", id="0x13", name="NVME_Temp",
                                         entity="4.2", type="unknown")))

    def test_vendor_names(self):
        e = self.exporter("vendor")
        page, s = self.settle(e)
        sent = time.time()
        page = e.metrics()
        received = time.time()
        s = parse_metrics(page)
        self.check_status(s, sent, received)
        promtool_accepts(self, page.encode())
        # The designed sensor families know none of these names.
        self.assertFalse(any(k[0] == "fan_speed_rpm" for k in s))
        self.assertEqual(value(s, "chassis_power_status"), 1)
        self.assertEqual(value(s, "ipmi_temperature_state", id="0x11", name="Exhaust Temp",
                               entity="7.1"), 2)
        self.assertEqual(value(s, "ipmi_temperature_celsius", id="0x12", name="01-Inlet Ambient",
                               entity="55.1"), 42)
        self.assertEqual(value(s, "ipmi_fan_speed_rpm", id="0x33", name="Fan 2 Rear Tach",
                               entity="29.2"), 480)
        self.assertEqual(value(s, "ipmi_fan_speed_ratio", id="0x34", name="Fan 1 DutyCycle",
                               entity="29.1"), 0.4)
        self.assertEqual(value(s, "ipmi_sensor_state", id="0x5a", name="PS2 Status",
                               entity="10.2", type="Power Supply"), 2)
        self.assertEqual(value(s, "ipmi_power_watts", id="0x62", name="Pwr Consumption",
                               entity="7.1"), 276)


if __name__ == "__main__":
    unittest.main()
