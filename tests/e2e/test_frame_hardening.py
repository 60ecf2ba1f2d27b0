"""The service frame under odd settings: open-file limits, durations near the
64-bit limit, a port picked by the system."""

import os
import re
import time
import unittest

from harness import BMC_FAKE, SERVER_CONFIG, Exporter, needs_namespace, parse_metrics, value

HUGE = "2562047h"  # the largest whole number of hours in a 64-bit count of nanoseconds


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def calls(e):
    try:
        with open(e.calls_log) as f:
            return f.read()
    except FileNotFoundError:
        return ""


@needs_namespace
class Limits(unittest.TestCase):
    def test_soft_open_file_limit_is_raised_to_the_hard_limit(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.argv = ["prlimit", "--nofile=256:2048"] + e.argv
            e.start()
            with open("/proc/%d/limits" % e.proc.pid) as f:
                line = [l for l in f if l.startswith("Max open files")][0]
            self.assertEqual(line.split()[3:5], ["2048", "2048"], line)


@needs_namespace
class HugeDurations(unittest.TestCase):
    def test_huge_timeout_and_cache_ttl_mean_never(self):
        fixed = BMC_FAKE.replace("timeout: 2s", "timeout: " + HUGE).format(cache_ttl=HUGE)
        with Exporter(config=SERVER_CONFIG, fixed_config=fixed) as e:
            e.start()
            cpu0 = cpu_seconds(e.proc.pid)
            # The commands run and answer: a deadline that wrapped into the
            # past failed each of them at once, before any child started.
            samples = parse_metrics(e.metrics())
            self.assertEqual(value(samples, "ipmi_errors_total"), 0, e.stderr())
            self.assertEqual(value(samples, "chassis_power_status"), 1)
            self.assertIn("chassis status", calls(e))
            self.assertNotIn("context deadline exceeded", e.stderr())
            # No background refresh within the first second, and no core spun
            # on a refresh timer whose first tick wrapped into the past.
            time.sleep(1)
            self.assertNotIn("sdr elist", calls(e))
            self.assertNotIn("sel info", calls(e))
            self.assertNotIn("开始定期采集", e.stderr())
            self.assertLess(cpu_seconds(e.proc.pid) - cpu0, 0.5)
            rc, out, err = e.stop()
            self.assertEqual(rc, 0, err)


@needs_namespace
class PortZero(unittest.TestCase):
    def test_the_start_up_line_names_the_real_port(self):
        with Exporter(config=SERVER_CONFIG.replace("port: {port}", "port: 0")) as e:
            e.start(wait=False)
            deadline = time.time() + 10
            m = None
            while m is None and time.time() < deadline and e.proc.poll() is None:
                m = re.match(r"Listening and serving corvane on \[http://127\.0\.0\.1:(\d+)\]\n",
                             e.stdout())
                time.sleep(0.02)
            self.assertIsNotNone(m, e.stdout() + e.stderr())
            e.port = int(m.group(1))
            self.assertNotEqual(e.port, 0)
            e.wait_ready()
            self.assertIn("Server is running on 127.0.0.1:%d\n" % e.port, e.log())
            rc, out, err = e.stop()
            self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
