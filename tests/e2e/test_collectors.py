"""The five collectors on one page, with a fake ipmitool."""

import os
import time
import unittest

from harness import (BMC_FAKE, SERVER_CONFIG, Exporter, needs_namespace, parse_metrics,
                     promtool_accepts, value)

FAST = BMC_FAKE.format(cache_ttl="1s")
# Long enough that the first scrape after start-up comes before the first tick,
# even on a loaded machine or under a sanitizer.
FIRST_TICK_LATER = BMC_FAKE.format(cache_ttl="3s")


# The limit only guards against a hang: it is passed only when the page
# never shows what is awaited, so it is generous for a loaded machine.
def wait_for(exporter, predicate, timeout=60):
    deadline = time.time() + timeout
    while True:
        samples = parse_metrics(exporter.metrics())
        if predicate(samples) or time.time() > deadline:
            return samples
        time.sleep(0.2)


def family_order(text):
    return [l.split()[2] for l in text.splitlines() if l.startswith("# TYPE")]


@needs_namespace
class Collectors(unittest.TestCase):
    def test_all_five_on_one_sorted_page(self):
        with Exporter(config=SERVER_CONFIG, fixed_config=FIRST_TICK_LATER) as e:
            e.start()
            page = e.metrics()
            before = parse_metrics(page)
            # The background collectors show nothing before their first tick.
            self.assertEqual(value(before, "sel_logs_count"), 0)
            self.assertFalse(any(k[0] == "fan_speed_rpm" for k in before))
            s = wait_for(e, lambda s: value(s, "sel_logs_count") and
                         any(k[0] == "fan_speed_rpm" for k in s))
            page = e.metrics()
            names = family_order(page)
            self.assertEqual(names, sorted(names))
            promtool_accepts(self, page.encode())
            # Values of the captured fixtures.
            self.assertEqual(value(s, "chassis_power_status"), 1)
            self.assertEqual(value(s, "chassis_cooling_fault"), 1)
            self.assertEqual(value(s, "power_watts"), 276)
            self.assertEqual(value(s, "power_health_status", component="collector"), 0)
            self.assertEqual(value(s, "bmc_service_status"), 1)
            self.assertEqual(value(s, "bmc_network_health", interface="bmc"), 1)
            self.assertEqual(value(s, "bmc_info", manufacturer="Supermicro", model="X10DRI/T",
                                   firmware="3.88", ipmi_version="2.0"), 1)
            self.assertGreater(value(s, "last_heartbeat_timestamp"), 1.7e9)
            self.assertEqual(value(s, "ipmi_errors_total"), 0)
            self.assertEqual(value(s, "sel_logs_count"), 9)
            self.assertEqual(value(s, "sel_events_count_by_name", name="power"), 1)
            self.assertEqual(value(s, "sel_events_count_by_name", name="memory"), 1)
            # ipmitool 1.8.19's "12/17/26 | 00:05:47 UTC" times are read.
            self.assertGreater(value(s, "sel_events_latest_timestamp", name="other"), 1.7e9)
            self.assertEqual(value(s, "fan_speed_rpm", fan="1", location="front"), 5880)
            self.assertIsNotNone(value(s, "cpu_temperature_celsius", cpu="1", sensor_type="dts"))
            self.assertIsNotNone(value(s, "psu_power_watts", psu="1", type="vin"))
            self.assertIsNotNone(value(s, "component_temperature_celsius",
                                       component="platform_controller_hub", type="unknown"))
            # The password reaches ipmitool only through its environment.
            with open(e.calls_log) as f:
                calls = f.read()
            self.assertNotIn("s3cret-test", calls)
            self.assertIn("-H 127.0.0.1 -U admin -E -I lanplus chassis status", calls)

    def test_failing_bmc_still_answers_and_counts(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.control("all", "fail")
            e.start()
            for i in range(1, 4):
                status, _, body = e.get("/metrics")
                self.assertEqual(status, 200)
                s = parse_metrics(body.decode())
                self.assertEqual(value(s, "ipmi_errors_total"), i)
                self.assertEqual(value(s, "power_health_status", component="collector"), 2)
                self.assertEqual(value(s, "last_heartbeat_timestamp"), 0)
            err = e.stderr()
            self.assertEqual(err.count("BMC状态采集失败: 采集BMC信息失败: command failed after 0 retries: exit status 1\nOutput: "), 3, err)
            self.assertEqual(err.count("机箱状态采集失败: command failed after 0 retries"), 3)
            self.assertEqual(err.count("采集失败: failed to collect power metrics: command failed after 0 retries"), 3)
            # The BMC comes back: values return, the counter keeps its count.
            e.uncontrol("all")
            s = parse_metrics(e.metrics())
            self.assertEqual(value(s, "ipmi_errors_total"), 3)
            self.assertEqual(value(s, "power_health_status", component="collector"), 0)
            self.assertEqual(value(s, "chassis_power_status"), 1)

    def test_hanging_bmc_is_cut_at_the_timeout(self):
        with Exporter(config=SERVER_CONFIG,
                      fixed_config=BMC_FAKE.format(cache_ttl="30s").replace("timeout: 2s", "timeout: 300ms")) as e:
            e.control("all", "hang")
            e.start()
            # Four commands, each killed at 300 ms and followed by the 1 s
            # pause; a hung one would last an hour.
            status, _, body = e.get("/metrics")
            self.assertEqual(status, 200)
            self.assertIn("signal: killed", e.stderr())
            self.assertEqual(value(parse_metrics(body.decode()), "ipmi_errors_total"), 1)

    def test_garbage_output_gives_a_sane_page(self):
        with Exporter(config=SERVER_CONFIG, fixed_config=FAST) as e:
            e.control("all", "garbage")
            e.start()
            time.sleep(2.5)
            status, _, body = e.get("/metrics")
            self.assertEqual(status, 200)
            promtool_accepts(self, body)
            self.assertEqual(e.get("/healthz")[0], 200)


@needs_namespace
class FrontEnd(unittest.TestCase):
    def test_rate_limit(self):
        args = ["--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "10s"]
        with Exporter(config=SERVER_CONFIG, args=args) as e:
            e.start()
            self.assertEqual(e.get("/metrics")[0], 200)
            self.assertEqual(e.get("/metrics")[0], 200)
            calls = sum(1 for _ in open(e.calls_log))
            status, headers, body = e.get("/metrics")
            self.assertEqual((status, body, headers["content-type"]), (429, b"rate limited", "text/html"))
            # A refused scrape costs no BMC command; health is never limited.
            self.assertEqual(sum(1 for _ in open(e.calls_log)), calls)
            for _ in range(5):
                self.assertEqual(e.get("/healthz")[0], 200)
            log = e.log()
            self.assertIn("ratelimit middleware init", log)
            self.assertIn("ratelimit middleware init rateLimitInterval: 10s, rateLimitSize: 2", log)

    def test_bad_rate_limit_size_serves_unlimited(self):
        args = ["--use_ratelimit", "--rate_limit_size", "0", "--rate_limit_interval", "0s"]
        with Exporter(config=SERVER_CONFIG, args=args) as e:
            e.start()
            for _ in range(4):
                self.assertEqual(e.get("/metrics")[0], 200)
            self.assertIn("ratelimit middleware init error: limit must be greater than zero", e.log())

    def test_landing_page_and_icon(self):
        with Exporter(config=SERVER_CONFIG) as e:
            e.start()
            for method in ("GET", "POST"):
                status, headers, body = e.get("/", method=method)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=UTF-8")
                page = body.decode()
                self.assertIn("<title>corvane</title>", page)
                self.assertIn("Version: 1.0.0", page)
                self.assertLess(page.index(">Metrics<"), page.index(">Health Check<"))
            for path in ("/index.html", "/healthz/", "/metrics/"):
                self.assertEqual(e.get(path)[0:3:2], (404, b"404 page not found\n"))
            status, headers, body = e.get("/favicon.ico")
            self.assertEqual((status, headers["content-type"], len(body)), (200, "image/x-icon", 4286))
            self.assertEqual(body[:6], bytes([0, 0, 1, 0, 1, 0]))


if __name__ == "__main__":
    unittest.main()
