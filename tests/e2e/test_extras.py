"""extra_metrics with a fake ipmitool: the switch and its errors, the designed
page left as it is, and the status families telling an unreachable BMC from
a server that is off, and stale sensor data from fresh."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (BMC_FAKE, ROOT, SANITIZED, SERVER_CONFIG, Exporter, needs_namespace,
                     parse_metrics, promtool_accepts, value)

FAST = BMC_FAKE.format(cache_ttl="1s")
EXTRAS = SERVER_CONFIG + "extra_metrics: [sensors, status]\nsensors_stale_after: 3s\n"
COLLECTORS = ("bmc", "chassis", "dcmi", "sel", "ipmi")
RULES = os.path.join(ROOT, "deploy", "prometheus", "corvane.rules.yml")
# Families only the extras add (ipmi_errors_total is a designed one).
EXTRA_FAMILY = re.compile(r"^(ipmi_(?!errors_total\b)\w+|corvane_\w+)$")


# The limit only guards against a hang: it is passed only when the page
# never shows what is awaited, so it is generous for a loaded machine.
def wait_for(exporter, predicate, timeout=60):
    deadline = time.time() + timeout
    while True:
        page = exporter.metrics()
        s = parse_metrics(page)
        if predicate(s) or time.time() > deadline:
            return page, s
        time.sleep(0.2)


def families(page):
    """{family name: its block of lines} of a text page."""
    out = {}
    for line in page.splitlines():
        name = line.split()[2] if line.startswith("#") else re.split(r"[{ ]", line)[0]
        out.setdefault(name, []).append(line)
    return out


def designed(page):
    """The designed families of a page, without the heartbeat (a wall time)."""
    return {n: b for n, b in families(page).items()
            if not EXTRA_FAMILY.match(n) and n != "last_heartbeat_timestamp"}


def has_sdr_families(s):
    return any(k[0] == "ipmi_fan_speed_rpm" for k in s)


@needs_namespace
class ExtraMetrics(unittest.TestCase):
    def test_bad_settings_fail_start_up(self):
        cases = [
            ("extra_metrics: sensors\n", "cannot unmarshal !!str `sensors` into []string"),
            ("extra_metrics: [sensors, everything]\n",
             'extra_metrics: unknown name "everything" (known: sensors, status, process, ipmi_exporter)'),
            ("extra_metrics: [status]\nsensors_stale_after: -1s\n",
             "sensors_stale_after: must not be negative: -1s"),
        ]
        for text, want in cases:
            with Exporter(config=SERVER_CONFIG + text) as e:
                rc, out, err = e.run_to_end()
                self.assertEqual(rc, 1, err)
                self.assertIn("invalid settings in " + e.config_path, err)
                self.assertIn(want, err)
                self.assertTrue(err.endswith(want + "\n"), err)  # the reason, last
                self.assertNotIn("Listening", out)

    def test_extras_leave_the_designed_page_as_it_is(self):
        with Exporter(config=SERVER_CONFIG, fixed_config=FAST) as plain, \
                Exporter(config=EXTRAS, fixed_config=FAST) as extra:
            plain.start()
            launched = time.time()
            extra.start()
            ready = lambda s: value(s, "sel_logs_count") and any(k[0] == "fan_speed_rpm" for k in s)
            page_off, _ = wait_for(plain, ready)
            page_on, s = wait_for(extra, lambda s: ready(s) and has_sdr_families(s) and
                                  value(s, "ipmi_up", collector="ipmi") == 1)
            self.assertEqual([n for n in families(page_off) if EXTRA_FAMILY.match(n)], [])
            self.assertEqual(designed(page_on), designed(page_off))
            self.assertEqual(value(s, "ipmi_fan_speed_rpm", id="0x30", name="FAN1_Speed_F",
                                   entity="29.1"), 5880)
            self.assertEqual(value(s, "corvane_build_info", version="1.0.0",
                                   revision=self.revision(s), compiler=self.compiler(s)), 1)
            promtool_accepts(self, page_on.encode())
            # The sensor families cost no ipmitool run of their own: at most
            # one "sdr elist full" a second (cache_ttl), however loaded the
            # machine is, which a run of their own would double.
            time.sleep(max(0.0, launched + 3.5 - time.time()))
            with open(extra.calls_log) as f:
                runs = sum("sdr elist full" in line for line in f)
            self.assertLessEqual(runs, int(time.time() - launched) + 1)

    def test_exporter_families_and_process(self):
        added = SERVER_CONFIG + "extra_metrics: [ipmi_exporter, process]\n"
        with Exporter(config=SERVER_CONFIG, fixed_config=FAST) as plain, \
                Exporter(config=added, fixed_config=FAST) as extra:
            plain.start()
            extra.start()
            ready = lambda s: value(s, "sel_logs_count") and any(k[0] == "fan_speed_rpm" for k in s)
            page_off, _ = wait_for(plain, ready)
            page_on, s = wait_for(extra, lambda s: ready(s) and value(s, "ipmi_sel_logs_count"))
            self.assertFalse([n for n in families(page_off) if n.startswith("process_")])
            self.assertEqual({n: b for n, b in designed(page_on).items()
                              if not n.startswith("process_")}, designed(page_off))
            want = {
                ("ipmi_bmc_info", frozenset({("firmware_revision", "3.88"),
                                             ("manufacturer_id", "Super Micro Computer Inc. (10876)"),
                                             ("system_firmware_version", "N/A")})): 1,
                ("ipmi_chassis_power_state", frozenset()): 1,
                ("ipmi_chassis_drive_fault_state", frozenset()): 1,
                ("ipmi_chassis_cooling_fault_state", frozenset()): 0,
                ("ipmi_dcmi_power_consumption_watts", frozenset()): 276,
                ("ipmi_sel_logs_count", frozenset()): 9,
                ("ipmi_sel_free_space_bytes", frozenset()): 15856,
            }
            self.assertEqual({k: s.get(k) for k in want}, want)
            blocks = families(page_on)
            for name, kind in (("process_cpu_seconds_total", "counter"),
                               ("process_resident_memory_bytes", "gauge"),
                               ("process_open_fds", "gauge"), ("process_max_fds", "gauge"),
                               ("process_start_time_seconds", "gauge")):
                self.assertIn("# TYPE %s %s" % (name, kind), blocks.get(name, []), name)
            self.assertGreater(value(s, "process_resident_memory_bytes"), 0)
            promtool_accepts(self, page_on.encode())
            # Neither adds a command: the sensor listing of the ipmi_* sensor
            # families runs only with `sensors`.
            for e in (plain, extra):
                with open(e.calls_log) as f:
                    self.assertFalse([l for l in f if "-v sdr elist all" in l])

    @staticmethod
    def revision(s):
        return next(dict(k[1])["revision"] for k in s if k[0] == "corvane_build_info")

    @staticmethod
    def compiler(s):
        return next(dict(k[1])["compiler"] for k in s if k[0] == "corvane_build_info")

    def test_unreachable_from_the_start_is_not_a_server_that_is_off(self):
        with Exporter(config=EXTRAS, fixed_config=FAST) as e:
            e.control("all", "fail")
            e.start()
            page, s = wait_for(e, lambda s: value(s, "ipmi_up", collector="ipmi") is not None)
            for name in COLLECTORS:
                self.assertEqual(value(s, "ipmi_up", collector=name), 0, name)
                self.assertEqual(value(s, "corvane_collector_last_success_timestamp_seconds",
                                       collector=name), 0, name)
            # What the designed page says: the numbers of a server that is off.
            self.assertEqual(value(s, "chassis_power_status"), 0)
            self.assertEqual(value(s, "power_watts"), 0)
            self.assertEqual(value(s, "sel_logs_count"), 0)
            self.assertEqual(value(s, "bmc_service_status"), 0)
            self.replay(page)

    def replay(self, page):
        """promtool test rules over this page, scraped unchanged for 15
        minutes: no "server off" alert, and the collectors are down."""
        promtool = shutil.which("promtool")
        if not promtool:
            if os.environ.get("CI") == "true":
                self.fail("promtool not installed")
            return
        series = []
        for (name, labels), v in parse_metrics(page).items():
            labels = dict(labels, job="corvane", instance="dark:8080")
            text = ", ".join('%s="%s"' % (k, val.replace("\\", "\\\\").replace('"', '\\"'))
                             for k, val in sorted(labels.items()))
            series.append("      - series: '%s{%s}'\n        values: '%sx15'\n" % (name, text, repr(v)))
        down = "".join(
            "          - exp_labels: {severity: critical, job: corvane, instance: \"dark:8080\", "
            "collector: %s}\n"
            "            exp_annotations:\n"
            "              summary: \"corvane cannot read the %s data of the BMC behind dark:8080\"\n"
            "              description: \"The %s collector has failed for 5 minutes; its values on "
            "the page are the last ones read (0 if none ever was), not the server's state.\"\n"
            % (c, c, c) for c in sorted(COLLECTORS))
        test = ("rule_files:\n  - %s\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                "    input_series:\n%s    alert_rule_test:\n"
                "      - {eval_time: 10m, alertname: ServerPoweredOff, exp_alerts: []}\n"
                "      - {eval_time: 10m, alertname: BMCServiceDegraded, exp_alerts: []}\n"
                "      - eval_time: 10m\n        alertname: CorvaneCollectorDown\n"
                "        exp_alerts:\n%s" % (RULES, "".join(series), down))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "replay.test.yml")
            with open(path, "w") as f:
                f.write(test)
            p = subprocess.run([promtool, "test", "rules", path], capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_runs_the_exporter_cannot_start_are_no_bmc_fact(self):
        # Eleven descriptors: the page is served, but no pipe is left for
        # ipmitool, as in a cgroup without room for a child.
        if SANITIZED:
            # The sanitizers' runtime probes memory through a pipe of its own
            # (UBSan's type checks do), so at this limit it reports its own
            # want of a descriptor as a fault of the program; the plain build
            # runs this test.
            return
        with Exporter(config=EXTRAS, fixed_config=FAST,
                      launcher=["prlimit", "--nofile=11:11"]) as e:
            e.start()
            page, s = wait_for(e, lambda s: value(s, "ipmi_up", collector="ipmi") is not None)
            for name in COLLECTORS:
                self.assertEqual(value(s, "ipmi_up", collector=name), 0, name)
                self.assertGreaterEqual(value(s, "corvane_collector_failures_total",
                                              collector=name, cause="exporter"), 1, name)
                self.assertEqual(value(s, "corvane_collector_failures_total",
                                       collector=name, cause="bmc"), 0, name)
            self.assertEqual(value(s, "ipmi_errors_total"), 0)
            self.assertEqual(value(s, "chassis_power_status"), 0)
            self.assertIn("exporter out of resources, not a BMC failure: ", e.stderr())
            self.replay_starved(page)

    def replay_starved(self, page):
        """promtool test rules over this page for 15 minutes, the failures
        going on: no rule about the server or the BMC, only the one about
        the exporter."""
        promtool = shutil.which("promtool")
        if not promtool:
            if os.environ.get("CI") == "true":
                self.fail("promtool not installed")
            return
        series = []
        for (name, labels), v in parse_metrics(page).items():
            step = "+1" if name == "corvane_collector_failures_total" and v > 0 else ""
            labels = dict(labels, job="corvane", instance="caged:8080")
            text = ", ".join('%s="%s"' % (k, val.replace("\\", "\\\\").replace('"', '\\"'))
                             for k, val in sorted(labels.items()))
            series.append("      - series: '%s{%s}'\n        values: '%s%sx15'\n"
                          % (name, text, repr(v), step))
        quiet = "".join("      - {eval_time: 12m, alertname: %s, exp_alerts: []}\n" % a
                        for a in ("ServerPoweredOff", "BMCServiceDegraded", "BMCHeartbeatStale",
                                  "CorvaneCollectorDown"))
        test = ("rule_files: [%s]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                "    input_series:\n%s    alert_rule_test:\n%s"
                "      - eval_time: 12m\n        alertname: CorvaneCannotRunIpmitool\n"
                "        exp_alerts:\n"
                "          - exp_labels: {severity: critical, job: corvane, instance: \"caged:8080\"}\n"
                "            exp_annotations:\n"
                "              summary: \"corvane on caged:8080 cannot start ipmitool\"\n"
                "              description: \"25 runs in the last 5 minutes were not started for "
                "want of the exporter's own processes, descriptors, memory or child slots (its "
                "log says \\\"exporter out of resources, not a BMC failure\\\"); the BMC data "
                "on the page is not current.\"\n"
                % (RULES, "".join(series), quiet))
        # Five collectors, one failure a minute each.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "starved.test.yml")
            with open(path, "w") as f:
                f.write(test)
            p = subprocess.run([promtool, "test", "rules", path], capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_garbage_and_random_answers_give_a_sound_page(self):
        with Exporter(config=EXTRAS, fixed_config=FAST) as e:
            e.control("all", "garbage")
            e.start()
            for mode in ("garbage", "random"):
                e.control("all", mode)
                deadline = time.time() + 4
                while time.time() < deadline:
                    status, _, body = e.get("/metrics")
                    self.assertEqual(status, 200, body)
                    promtool_accepts(self, body)
                    self.assertEqual(e.get("/healthz")[0], 200)

    def test_failing_after_a_good_start(self):
        with Exporter(config=EXTRAS, fixed_config=FAST) as e:
            e.start()
            page, s = wait_for(e, lambda s: has_sdr_families(s) and value(s, "sel_logs_count") and
                               value(s, "ipmi_up", collector="sel") == 1 and
                               value(s, "ipmi_up", collector="ipmi") == 1)
            good = designed(page)
            self.assertTrue(has_sdr_families(s))
            e.control("sdr_elist_full", "fail")
            e.control("sel_info", "fail")
            # At the next refresh.
            page, s = wait_for(e, lambda s: value(s, "ipmi_up", collector="sel") == 0 and
                               value(s, "ipmi_up", collector="ipmi") == 0)
            self.assertEqual(value(s, "ipmi_up", collector="sel"), 0)
            self.assertEqual(value(s, "ipmi_up", collector="ipmi"), 0)
            for name in ("bmc", "chassis", "dcmi"):
                self.assertEqual(value(s, "ipmi_up", collector=name), 1, name)
            last = value(s, "corvane_collector_last_success_timestamp_seconds", collector="ipmi")

            # The sensor families go once their refresh is 3 s old, not
            # before; the designed ones stay as they were.
            page, s = wait_for(e, lambda s: not has_sdr_families(s))
            gone = time.time()
            self.assertFalse(has_sdr_families(s))
            self.assertGreater(gone - last, 3)
            self.assertEqual(designed(page), good)

            e.uncontrol("sdr_elist_full")
            e.uncontrol("sel_info")
            _, s = wait_for(e, lambda s: has_sdr_families(s) and
                            value(s, "ipmi_up", collector="sel") == 1)
            self.assertTrue(has_sdr_families(s))
            self.assertEqual(value(s, "ipmi_up", collector="ipmi"), 1)


if __name__ == "__main__":
    unittest.main()
