"""Reloading without a restart (--web.enable-lifecycle) and the settings
check (--config.check), end to end with the fake ipmitool."""

import os
import signal
import threading
import time
import unittest

import harness

MODULES = harness.SERVER_CONFIG + """modules:
  default:
    user: admin
    password: fleet-pw
    targets: [127.0.0.2, 127.0.0.3]
  lean:
    user: root
    collectors: [chassis]
    targets: [127.0.0.2]
"""

# default: 127.0.0.3 no longer allowed, settings unchanged; lean: another
# user; added: a new module.
CHANGED = harness.SERVER_CONFIG + """modules:
  default:
    user: admin
    password: fleet-pw
    targets: [127.0.0.2]
  lean:
    user: operator
    collectors: [chassis]
    targets: [127.0.0.2]
  added:
    user: newcomer
    collectors: [chassis]
    targets: [127.0.0.4]
"""

BAD = harness.SERVER_CONFIG + """modules:
  default:
    user: admin
    hots: 127.0.0.9
    targets: [127.0.0.2]
"""

SCRAPE = {"X-Prometheus-Scrape-Timeout-Seconds": "10"}


def gauges(e):
    s = harness.parse_metrics(e.metrics())
    return (harness.value(s, "corvane_config_last_reload_successful"),
            harness.value(s, "corvane_config_last_reload_success_timestamp_seconds"))


@harness.needs_namespace
class ReloadTest(unittest.TestCase):
    def exporter(self, args, config=MODULES):
        e = harness.Exporter(args=args, config=config)
        self.addCleanup(e.close)
        return e.start()

    def write(self, e, text):
        # Written whole and renamed, as configuration tools do.
        tmp = e.config_path + ".new"
        with open(tmp, "w") as f:
            f.write(text.format(port=e.port, log_path=e.log_path, tmp=e.tmp))
        os.replace(tmp, e.config_path)

    def calls(self, e):
        with open(e.calls_log) as f:
            return f.read().splitlines()

    def test_without_the_flag_nothing_changes(self):
        e = self.exporter([])
        status, _, body = e.get("/-/reload", method="POST")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertNotIn("corvane_config_", e.metrics())
        e.send(signal.SIGHUP)
        self.assertEqual(e.wait(), -signal.SIGHUP)

    def test_reload_under_scrape_load(self):
        e = self.exporter(["--web.enable-lifecycle"])
        ok0, start = gauges(e)
        self.assertEqual(ok0, 1)
        self.assertGreater(start, 0)
        # Continuous scrapes of every target the modules ever allow: each
        # answer is the page (200) or a refusal (400 unknown module, 403
        # target not allowed), never a failure, whatever the reloads do.
        stop = threading.Event()
        seen = []
        targets = [("127.0.0.2", "default"), ("127.0.0.3", "default"),
                   ("127.0.0.2", "lean"), ("127.0.0.4", "added")]

        def load(target, module):
            while not stop.is_set():
                status, _, body = e.get("/ipmi?target=%s&module=%s" % (target, module),
                                        headers=SCRAPE)
                seen.append((target, module, status))
                if status == 200:
                    self.assertIn(b'ipmi_up{collector="chassis"} 1', body)

        threads = [threading.Thread(target=load, args=t) for t in targets for _ in range(2)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.5)
            self.write(e, CHANGED)
            status, _, body = e.get("/-/reload", method="POST")
            self.assertEqual((status, body), (200, b""))
            time.sleep(0.5)

            # A bad file in between: refused with its reason, the settings
            # in force stay, and the gauges say so.
            self.write(e, BAD)
            status, _, body = e.get("/-/reload", method="PUT")
            self.assertEqual(status, 500)
            self.assertIn(b'failed to reload config: settings file ', body)
            self.assertIn(b'modules.default: unknown key "hots" (line 9)', body)
            e.send(signal.SIGHUP)
            time.sleep(0.5)
            ok, ts = gauges(e)
            self.assertEqual(ok, 0)
            self.assertGreaterEqual(ts, start)
            self.assertEqual(e.get("/ipmi?target=127.0.0.4&module=added", headers=SCRAPE)[0], 200)

            # Back to the first file by SIGHUP.
            self.write(e, MODULES)
            e.send(signal.SIGHUP)
            deadline = time.time() + 10
            while gauges(e)[0] != 1 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(gauges(e)[0], 1)
            self.assertGreaterEqual(gauges(e)[1], ts)
            time.sleep(0.5)
        finally:
            stop.set()
            for t in threads:
                t.join()

        self.assertEqual(e.proc.poll(), None)
        statuses = {}
        for target, module, status in seen:
            statuses.setdefault((target, module), set()).add(status)
        self.assertEqual(statuses[("127.0.0.2", "default")], {200})
        self.assertEqual(statuses[("127.0.0.3", "default")], {200, 403})
        self.assertEqual(statuses[("127.0.0.2", "lean")], {200})
        self.assertEqual(statuses[("127.0.0.4", "added")], {200, 400})
        calls = self.calls(e)
        # lean ran as root, then as operator after the reload, then as root.
        lean = [c.split(" -U ")[1].split()[0] for c in calls
                if c.startswith("-H 127.0.0.2 ") and "chassis status" in c and " -U admin " not in c]
        self.assertIn("operator", lean)
        self.assertEqual(lean[0], "root")
        self.assertEqual(lean[-1], "root")
        # default's 127.0.0.2 kept its state through every reload: its
        # sensor list ran once (cache lifetime 30 s).
        self.assertEqual(len([c for c in calls if c.startswith("-H 127.0.0.2 ") and " -U admin "
                              in c and c.endswith("sdr elist full")]), 1)
        log = e.log()
        self.assertIn("Reloaded the settings", log)
        self.assertIn("Failed to reload the settings, keeping the previous ones", log)
        self.assertIn("Fleet modules changed: lean; added: added; removed: ", log)
        rc, _, _ = e.stop()
        self.assertEqual(rc, 0)

    def test_modules_that_come_and_go(self):
        e = self.exporter(["--web.enable-lifecycle"], config=harness.SERVER_CONFIG)
        self.assertEqual(e.get("/ipmi?target=127.0.0.2")[0], 404)
        self.write(e, MODULES)
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        self.assertEqual(e.get("/ipmi?target=127.0.0.2", headers=SCRAPE)[0], 200)
        self.write(e, harness.SERVER_CONFIG)
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        self.assertEqual(e.get("/ipmi?target=127.0.0.2")[0], 404)
        # A file that cannot be read is no reason to drop the modules.
        self.write(e, MODULES)
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        os.remove(e.config_path)
        status, _, body = e.get("/-/reload", method="POST")
        self.assertEqual(status, 500)
        self.assertIn(b"no such file or directory", body)
        self.assertEqual(e.get("/ipmi?target=127.0.0.2", headers=SCRAPE)[0], 200)
        self.assertEqual(e.get("/-/reload")[0], 405)

    def test_the_bmc_section_needs_a_restart(self):
        e = self.exporter(["--web.enable-lifecycle"])
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        self.assertNotIn("bmc section changed", e.log())
        # The fixed file as the process sees it, in its mount namespace.
        fixed = "/proc/%d/root/etc/travik-exporter/corvane.yaml" % e.proc.pid
        with open(fixed, "w") as f:
            f.write(harness.BMC_FAKE.format(cache_ttl="30s").replace("user: admin", "user: other"))
        self.assertEqual(e.get("/-/reload", method="POST")[0], 200)
        self.assertIn("bmc section changed: takes effect at the next start", e.log())
        e.metrics()
        with open(e.calls_log) as f:
            self.assertNotIn(" -U other ", f.read())


@harness.needs_namespace
class CheckTest(unittest.TestCase):
    def test_check(self):
        bad = harness.Exporter(args=["--config.check"], config=harness.SERVER_CONFIG
                               + "bmc:\n  hots: x\n  timeout: 10\nmetricPath: /m\n")
        self.addCleanup(bad.close)
        # "--config.check" keeps the harness from naming the file itself.
        bad.argv += ["-c", bad.config_path]
        rc, out, err = bad.run_to_end()
        self.assertEqual(rc, 1)
        self.assertEqual(out, "Checking %s\n" % bad.config_path)
        self.assertEqual(err.splitlines(), [
            '  FAILED: line 7: bmc: unknown key "hots"',
            "  FAILED: line 8: bmc.timeout: a duration needs a unit: 10 is read as 10ns "
            "(write 10s for seconds)",
            '  FAILED: line 9: settings: unknown key "metricPath" (known: bmc, log, address, '
            "port, metricsPath, extra_metrics, sensors_stale_after, scrape_uri, insecure, "
            "modules, fleet)"])
        self.assertFalse(os.path.exists(bad.log_path))

        good = harness.Exporter(args=["--config.check"], config=MODULES)
        self.addCleanup(good.close)
        good.argv += ["-c", good.config_path]
        rc, out, err = good.run_to_end()
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("SUCCESS", out)


if __name__ == "__main__":
    unittest.main()
