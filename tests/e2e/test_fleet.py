"""Fleet mode end to end with the fake ipmitool: the /ipmi route, its
refusals, its bounds and what it leaves of the designed page."""

import os
import threading
import time
import unittest

import harness

FLEET_CONFIG = harness.SERVER_CONFIG + """modules:
  default:
    user: admin
    password: fleet-pw
    timeout: 5s
    cache_ttl: 30s
    targets: [127.0.0.0/8, bmc1.example.net]
  lean:
    user: root
    collectors: [chassis, ipmi]
    targets: [127.0.0.2]
fleet:
  max_children: 2
  queue_size: 2
"""


def up(samples, collector):
    return harness.value(samples, "ipmi_up", collector=collector)


@harness.needs_namespace
class FleetTest(unittest.TestCase):
    def exporter(self, config=FLEET_CONFIG):
        e = harness.Exporter(config=config)
        self.addCleanup(e.close)
        return e.start()

    def test_no_modules_no_route(self):
        e = self.exporter(config=harness.SERVER_CONFIG)
        status, _, body = e.get("/ipmi?target=127.0.0.2")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"404 page not found\n")
        self.assertNotIn("Fleet route", e.log())

    def test_bad_settings_fail_start_up(self):
        e = harness.Exporter(config=harness.SERVER_CONFIG + "modules:\n  m:\n    pasword: x\n"
                             "    targets: [10.0.0.0/33]\n")
        self.addCleanup(e.close)
        rc, _, err = e.run_to_end()
        self.assertEqual(rc, 1)
        self.assertIn('invalid fleet settings: modules.m: unknown key "pasword" (line 8)', err)
        self.assertIn('targets: "10.0.0.0/33"', err)

    def test_scrape_and_refusals(self):
        e = self.exporter()
        self.assertIn("Fleet route /ipmi: 2 modules, at most 2 ipmitool runs at once", e.log())
        status, headers, body = e.get("/ipmi?target=127.0.0.2:6230",
                                      headers={"X-Prometheus-Scrape-Timeout-Seconds": "10"})
        self.assertEqual(status, 200, body)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        samples = harness.parse_metrics(body.decode())
        for c in ("bmc", "chassis", "dcmi", "sel", "ipmi"):
            self.assertEqual(up(samples, c), 1, c)
        self.assertEqual(harness.value(samples, "fan_speed_rpm", fan="1", location="front"), 5880)
        harness.promtool_accepts(self, body)
        with open(e.calls_log) as f:
            calls = f.read().splitlines()
        self.assertIn("-H 127.0.0.2 -p 6230 -U admin -E -I lanplus mc info", calls)

        refusals = [
            ("/ipmi", 400),
            ("/ipmi?target=-oProxyCommand=x", 400),
            ("/ipmi?target=127.0.0.1%20-U%20root", 400),
            ("/ipmi?target=::1", 400),
            ("/ipmi?target=%00", 400),
            ("/ipmi?target=" + "a" * 10240, 400),
            ("/ipmi?target=127.0.0.2&module=other", 400),
            ("/ipmi?target=10.1.2.3", 403),
            ("/ipmi?target=127.0.0.3&module=lean", 403),
        ]
        for path, want in refusals:
            status, _, body = e.get(path)
            self.assertEqual(status, want, (path[:60], body))
        # A thousand distinct unknown targets: no child.
        before = len(calls)
        for i in range(1000):
            self.assertEqual(e.get("/ipmi?target=10.9.%d.%d" % (i // 250, i % 250))[0], 403)
        with open(e.calls_log) as f:
            self.assertEqual(len(f.read().splitlines()), before)
        self.assertEqual(harness.children_of(e.proc.pid), [])

    def test_hanging_and_garbage_bmcs_leave_the_others_alone(self):
        e = self.exporter()
        with open(os.path.join(e.ctl, "host-127.0.0.5.mode"), "w") as f:
            f.write("hang")
        with open(os.path.join(e.ctl, "host-127.0.0.6.mode"), "w") as f:
            f.write("garbage")
        results = {}

        def scrape(host):
            t0 = time.time()
            status, _, body = e.get("/ipmi?target=" + host,
                                    headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})
            results[host] = (status, harness.parse_metrics(body.decode()), time.time() - t0)

        threads = [threading.Thread(target=scrape, args=(h,))
                   for h in ("127.0.0.5", "127.0.0.6", "127.0.0.7")]
        for t in threads:
            t.start()
        # The health check does not wait for them: it answers while the
        # hanging BMC's scrape is still under way. The single-BMC page is
        # served meanwhile too.
        self.assertEqual(e.get("/healthz")[0], 200)
        self.assertNotIn("127.0.0.5", results)
        self.assertEqual(e.get("/metrics")[0], 200)
        for t in threads:
            t.join()

        status, samples, took = results["127.0.0.5"]
        self.assertEqual(status, 200)
        # Cut by the scrape's time-out, not by the command's own of 5 s (how
        # close to the scrape's it comes is the benchmarks' business).
        self.assertLess(took, 5.0)
        self.assertEqual(up(samples, "bmc"), 0)
        status, samples, _ = results["127.0.0.7"]
        self.assertEqual(status, 200)
        for c in ("bmc", "chassis", "dcmi", "sel", "ipmi"):
            self.assertEqual(up(samples, c), 1, c)
        self.assertEqual(results["127.0.0.6"][0], 200)
        # The hanging child was killed and reaped.
        deadline = time.time() + 5
        while harness.children_of(e.proc.pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(harness.children_of(e.proc.pid), [])

    def test_module_password_file_and_sensor_families(self):
        # The module's password file is read at every ipmitool start: a
        # rotated password takes effect at the next scrape, and is never
        # logged. extra_metrics adds the target's ipmi_* sensor families.
        e = harness.Exporter(config=harness.SERVER_CONFIG)
        self.addCleanup(e.close)
        path = os.path.join(e.tmp, "fleet-password")

        def write_password(text):
            with open(path + ".new", "w") as f:
                f.write(text + "\n")
            os.chmod(path + ".new", 0o600)
            os.rename(path + ".new", path)

        def expect(text):
            with open(os.path.join(e.ctl, "password"), "w") as f:
                f.write(text)

        def scrape():
            status, _, body = e.get("/ipmi?target=127.0.0.2&module=files")
            self.assertEqual(status, 200, body)
            return harness.parse_metrics(body.decode())

        write_password("first-Secret")
        expect("first-Secret")
        with open(e.config_path, "w") as f:
            f.write(harness.SERVER_CONFIG.format(port=e.port, log_path=e.log_path, tmp=e.tmp) +
                    """modules:
  files:
    user: admin
    password_file: %s
    collectors: [bmc, ipmi]
    extra_metrics: [sensors]
    targets: [127.0.0.2]
""" % path)
        e.start()
        samples = scrape()
        self.assertEqual(up(samples, "bmc"), 1)
        self.assertTrue(any(k[0] == "ipmi_fan_speed_rpm" for k in samples), samples.keys())
        expect("rotated-Secret")
        self.assertEqual(up(scrape(), "bmc"), 0)
        write_password("rotated-Secret")
        self.assertEqual(up(scrape(), "bmc"), 1)
        rc, out, err = e.stop()
        self.assertEqual(rc, 0, err)
        for text in (out, err, e.log()):
            self.assertNotIn("first-Secret", text)
            self.assertNotIn("rotated-Secret", text)

    def test_full_queue_answers_503_and_children_stay_bounded(self):
        e = self.exporter()
        with open(os.path.join(e.ctl, "all.mode"), "w") as f:
            f.write("slow:1")
        statuses = []
        peak = [0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                n = sum(1 for c in harness.children_of(e.proc.pid) if c[1] != "Z")
                peak[0] = max(peak[0], n)
                time.sleep(0.01)

        def scrape(i):
            statuses.append(e.get("/ipmi?target=127.0.0.%d" % (10 + i),
                                  headers={"X-Prometheus-Scrape-Timeout-Seconds": "3"})[0])

        w = threading.Thread(target=watch)
        w.start()
        threads = [threading.Thread(target=scrape, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
            time.sleep(0.02)
        for t in threads:
            t.join()
        stop.set()
        w.join()
        self.assertIn(503, statuses)
        self.assertIn(200, statuses)
        self.assertEqual(set(statuses), {200, 503})
        self.assertLessEqual(peak[0], 2)


if __name__ == "__main__":
    unittest.main()
