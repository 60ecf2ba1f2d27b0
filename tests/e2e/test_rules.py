"""The shipped Prometheus alerting rules load and behave as their unit tests
say, and the Grafana dashboard only asks for metrics that corvane exports."""

import json
import os
import re
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES_DIR = os.path.join(ROOT, "deploy", "prometheus")
RULES = os.path.join(RULES_DIR, "corvane.rules.yml")
RULES_TEST = os.path.join(RULES_DIR, "corvane.rules.test.yml")
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "corvane-dashboard.json")

# Every metric name corvane can put on its page, and Prometheus' own.
EXPORTED = {
    "fan_speed_rpm", "fan_speed_ratio", "fan_speed_state", "cpu_temperature_celsius",
    "psu_voltage_volts", "psu_current_amperes", "psu_power_watts",
    "component_temperature_celsius",
    "power_watts", "power_avg_watts", "power_max_watts", "energy_kwh_total",
    "power_health_status", "power_input_voltage", "power_watts_distribution",
    "sel_logs_count", "sel_free_space_bytes", "sel_events_count_by_state",
    "sel_events_count_by_name", "sel_events_latest_timestamp",
    "chassis_power_status", "chassis_power_overload", "chassis_cooling_fault",
    "chassis_drive_fault", "chassis_intrusion_status", "chassis_main_power_fault",
    "chassis_power_ctrl_fault",
    "bmc_info", "bmc_service_status", "bmc_network_health", "last_heartbeat_timestamp",
    "ipmi_errors_total",
    "ipmi_temperature_celsius", "ipmi_temperature_state", "ipmi_fan_speed_rpm",
    "ipmi_fan_speed_ratio", "ipmi_fan_speed_state", "ipmi_voltage_volts", "ipmi_voltage_state",
    "ipmi_current_amperes", "ipmi_current_state", "ipmi_power_watts", "ipmi_power_state",
    "ipmi_sensor_value", "ipmi_sensor_state",
    "ipmi_up", "corvane_collector_last_success_timestamp_seconds",
    "corvane_collector_duration_seconds", "corvane_collector_failures_total", "corvane_build_info",
    "up", "scrape_duration_seconds",
}
PROMQL_WORDS = {
    "time", "increase", "rate", "label_replace", "and", "or", "unless", "by",
    "without", "max", "min", "sum", "avg", "count", "topk", "on", "ignoring",
    "group_left", "group_right", "bool", "max_over_time", "min_over_time",
    "changes", "resets", "delta", "last_over_time", "timestamp", "vector", "scalar",
    "histogram_quantile", "clamp_min", "clamp_max", "abs", "offset",
}


def metric_names(expr):
    """Identifiers in a PromQL expression that are neither functions nor
    keywords, nor label names, label values or template variables."""
    expr = re.sub(r'"[^"]*"', '""', expr)            # label values, strings
    expr = re.sub(r"\{[^}]*\}", "", expr)             # label matchers
    expr = re.sub(r"\[[^\]]*\]", "", expr)            # ranges
    expr = re.sub(r"\$\{?\w+\}?", "", expr)           # dashboard variables
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", expr)
    names = set(re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", expr))
    return {n for n in names if n not in PROMQL_WORDS and not re.fullmatch(r"\d+[smhdwy]?|e\d*", n)}


@unittest.skipUnless(shutil.which("promtool") or os.environ.get("CI") == "true", "promtool not installed")
class RulesTest(unittest.TestCase):
    def run_promtool(self, *args):
        p = subprocess.run(["promtool", *args], cwd=RULES_DIR, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def test_check_rules(self):
        out = self.run_promtool("check", "rules", RULES)
        self.assertIn("SUCCESS", out)

    def test_rule_unit_tests(self):
        out = self.run_promtool("test", "rules", RULES_TEST)
        self.assertIn("SUCCESS", out)

    def test_every_alert_has_a_unit_test(self):
        with open(RULES) as f:
            alerts = set(re.findall(r"^\s*- alert: (\w+)", f.read(), re.M))
        with open(RULES_TEST) as f:
            tested = set(re.findall(r"alertname: (\w+)", f.read()))
        self.assertTrue(alerts)
        self.assertEqual(alerts - tested, set())

    def test_rules_use_only_exported_metrics(self):
        with open(RULES) as f:
            text = f.read()
        exprs = re.findall(r"expr: \|\n((?:\s{10}.*\n)+)|expr: (.*)", text)
        self.assertTrue(exprs)
        for block, line in exprs:
            self.assertEqual(metric_names(block or line) - EXPORTED, set(), block or line)


class DashboardTest(unittest.TestCase):
    def test_dashboard(self):
        with open(DASHBOARD) as f:
            dash = json.load(f)
        variables = {v["name"]: v for v in dash["templating"]["list"]}
        self.assertEqual(variables["datasource"]["type"], "datasource")
        self.assertEqual(variables["datasource"]["query"], "prometheus")

        panels = []
        for p in dash["panels"]:
            panels.append(p)
            panels.extend(p.get("panels", []))
        ids = [p["id"] for p in panels]
        self.assertEqual(len(ids), len(set(ids)), "panel ids must be unique")
        used = set()
        for p in panels:
            if p.get("type") == "row":
                continue
            self.assertEqual(p["datasource"]["uid"], "${datasource}", p["title"])
            self.assertTrue(p.get("targets"), p["title"])
            for t in p["targets"]:
                names = metric_names(t["expr"])
                self.assertEqual(names - EXPORTED, set(), (p["title"], t["expr"]))
                used |= names
        # Each of the five collectors has at least one panel.
        for name in ("fan_speed_rpm", "cpu_temperature_celsius", "psu_power_watts",
                     "component_temperature_celsius", "power_watts", "sel_logs_count",
                     "chassis_power_status", "bmc_info", "last_heartbeat_timestamp",
                     "ipmi_errors_total"):
            self.assertIn(name, used)


if __name__ == "__main__":
    unittest.main()
