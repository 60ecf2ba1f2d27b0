"""A real Prometheus server scrapes corvane, which runs the real ipmitool
against the simulated BMC of sim/: what the BMC says arrives in Prometheus'
database with the values the simulator was set up with, the extra_metrics
families included, and the shipped alerting rules load and evaluate.

Needs root (unshare -m, UDP port 623), sim/'s tools, /usr/bin/prometheus and
the built binary; skips otherwise. Everything started here is stopped by PID.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

SIM = os.path.join(harness.ROOT, "sim")
TRIM = os.path.join(harness.ROOT, "scripts", "trim-enterprise-numbers")
PROMETHEUS = "/usr/bin/prometheus"
RULES = os.path.join(harness.ROOT, "deploy", "prometheus", "corvane.rules.yml")
BMC_PORT = 623  # corvane gives ipmitool no port: the BMC must sit on the standard one

BMC_SIM = """bmc:
  host: 127.0.0.1
  user: admin
  password: {password}
  timeout: 10s
  retries: 1
  cache_ttl: 1s
"""

PROMETHEUS_YML = """global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - {rules}
scrape_configs:
  - job_name: corvane
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


def udp_port_in_use(port):
    hexport = "%04X" % port
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    if line.split()[1].rsplit(":", 1)[1] == hexport:
                        return True
        except FileNotFoundError:
            pass
    return False


def sim_fixture_value(sensor):
    """The reading the simulator gives a sensor, from the captured output."""
    with open(os.path.join(harness.FIXTURES, "sdr_elist_full.txt")) as f:
        for line in f:
            fields = [x.strip() for x in line.split("|")]
            if fields[0] == sensor:
                return float(fields[4].split()[0])
    raise KeyError(sensor)


def skip_reason():
    if os.geteuid() != 0 or not harness.can_unshare():
        return "needs root and unshare -m"
    if not os.path.exists(PROMETHEUS):
        return PROMETHEUS + " not installed"
    if not os.path.exists(harness.BINARY):
        return "binary not built: " + harness.BINARY
    for tool in ("ipmi_sim", "ipmitool", "gcc", "sdrcomp"):
        if not shutil.which(tool):
            return tool + " not installed (scripts/install-deps)"
    if udp_port_in_use(BMC_PORT):
        return "UDP port %d is taken (another simulated BMC running?)" % BMC_PORT
    return None


class PrometheusScrapeTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            if os.environ.get("CI") == "true":
                self.fail(reason)  # CI installs and runs everything this test needs
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="corvane-prom-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.password = "corvane-demo"
        self.sim_env = dict(os.environ)
        self.sim_env.update({
            "CORVANE_SIM_RUN": os.path.join(self.tmp, "sim"),
            "CORVANE_SIM_PORT": str(BMC_PORT),
            "CORVANE_SIM_CONSOLE_PORT": str(harness.free_port()),
            "CORVANE_SIM_PASSWORD": self.password,
        })
        self.exporter = None

    def tearDown(self):
        # Each by its own PID or PID file (Prometheus by its cleanup).
        if self.exporter is not None:
            self.exporter.close()
        if os.path.exists(os.path.join(self.tmp, "sim", "ipmi_sim.pid")):
            subprocess.run([os.path.join(SIM, "stop")], env=self.sim_env,
                           capture_output=True, timeout=30)

    def start_sim(self):
        p = subprocess.run([os.path.join(SIM, "start")], env=self.sim_env,
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            if "already in use" in p.stderr or "already running" in p.stderr:
                self.skipTest("simulated BMC cannot start: " + p.stderr.strip())
            self.fail("sim/start failed: " + p.stdout + p.stderr)

    def query(self, expr):
        body = self.prom.api("query", query=expr)
        self.assertEqual(body["status"], "success", body)
        return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]

    def test_prometheus_scrapes_simulated_bmc(self):
        self.start_sim()

        home = os.path.join(self.tmp, "home")
        subprocess.run([TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                       check=True, timeout=60)
        self.exporter = harness.Exporter(
            config=harness.SERVER_CONFIG + "extra_metrics: [sensors, status]\n",
            fixed_config=BMC_SIM.format(password=self.password),
            real_ipmitool=True, env={"HOME": home})
        self.exporter.start()

        conf = os.path.join(self.tmp, "prometheus.yml")
        with open(conf, "w") as f:
            f.write(PROMETHEUS_YML.format(port=self.exporter.port, rules=RULES))
        self.prom = harness.Prometheus(self, self.tmp, conf)

        fan1 = sim_fixture_value("FAN1_Speed_F")
        fan2r = sim_fixture_value("FAN2_Speed_R")
        expected = [
            ('up{job="corvane"}', {}, 1),
            ('fan_speed_rpm{fan="1",location="front"}', {}, fan1),
            ('fan_speed_rpm{fan="2",location="rear"}', {}, fan2r),
            ('fan_speed_state{fan="2",location="rear"}', {}, 1),  # lcr
            ('cpu_temperature_celsius{cpu="1",sensor_type="temp"}', {}, sim_fixture_value("CPU1_Temp")),
            ('component_temperature_celsius{component="bmc",type="inlet"}', {}, 42),
            ('psu_power_watts{psu="1",type="pin"}', {}, 276),
            ("power_watts", {}, 276),
            ("power_avg_watts", {}, 268),
            ('power_health_status{component="collector"}', {}, 0),
            ("sel_logs_count", {}, 9),
            ('sel_events_count_by_state{state="overflow"}', {}, 0),
            ("chassis_power_status", {}, 1),
            ("chassis_cooling_fault", {}, 1),
            ("chassis_intrusion_status", {}, 0),
            ('bmc_info{manufacturer="Supermicro"}',
             {"model": "X10DRI/T", "firmware": "3.88", "ipmi_version": "2.0"}, 1),
            ("bmc_service_status", {}, 1),
            ('bmc_network_health{interface="bmc"}', {}, 1),
            ("ipmi_errors_total", {}, 0),
            # extra_metrics: the same sensors under the ipmi_* names, and the
            # collectors' status.
            ('ipmi_fan_speed_rpm{name="FAN1_Speed_F"}', {"id": "0x30", "entity": "29.1"}, fan1),
            ('ipmi_fan_speed_state{name="FAN2_Speed_R"}', {}, 2),
            ('ipmi_power_watts{name="PSU1_PIN"}', {}, 276),
            ('ipmi_up{collector="bmc"}', {}, 1),
            ('ipmi_up{collector="chassis"}', {}, 1),
            ('ipmi_up{collector="dcmi"}', {}, 1),
            ('ipmi_up{collector="sel"}', {}, 1),
            ('ipmi_up{collector="ipmi"}', {}, 1),
        ]

        deadline = time.time() + 60
        missing = expected
        while True:
            if not self.prom.running():
                self.fail("prometheus exited: " + self.prom.log())
            try:
                missing = [e for e in expected if not self.arrived(*e)]
            except OSError:
                pass  # Prometheus not listening yet
            if not missing or time.time() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(missing, [], "series not in Prometheus within 60 s\nexporter log:\n%s\nprometheus log:\n%s"
                         % (self.exporter.log()[-3000:], self.prom.log()[-3000:]))

        # The heartbeat is a recent wall-clock time in seconds.
        (_, beat), = self.query("last_heartbeat_timestamp")
        self.assertLess(abs(beat - time.time()), 120)

        self.check_metrics_page()
        self.check_rules()

    def check_rules(self):
        """Every shipped rule loads and evaluates without error; on the
        simulator's data the critical fan (FAN2 rear, lcr) raises its alerts,
        and nothing says the server is off or the BMC cannot be seen."""
        deadline = time.time() + 30
        while True:
            groups = self.prom.api("rules")["data"]["groups"]
            rules = [rule for g in groups for rule in g["rules"]]
            evaluated = rules and all(rule.get("lastEvaluation", "").startswith("2") and
                                      not rule["lastEvaluation"].startswith("0001")
                                      for rule in rules)
            if evaluated or time.time() > deadline:
                break
            time.sleep(0.5)
        names = {rule["name"] for rule in rules}
        self.assertLessEqual({"CorvaneCollectorDown", "CorvaneDataStale", "FanNoReading",
                              "ServerPoweredOff", "IpmiFanSpeedCritical"}, names)
        self.assertEqual([(rule["name"], rule.get("lastError")) for rule in rules
                          if rule["health"] != "ok"], [])
        # A rule may have been evaluated last just before the sensor series
        # arrived: wait for the next evaluations.
        deadline = time.time() + 30
        while True:
            alerts = self.prom.api("alerts")["data"]["alerts"]
            raised = {(a["labels"]["alertname"], a["labels"].get("name", "")) for a in alerts}
            if ("IpmiFanSpeedCritical", "FAN2_Speed_R") in raised or time.time() > deadline:
                break
            time.sleep(0.5)
        self.assertIn(("IpmiFanSpeedCritical", "FAN2_Speed_R"), raised)
        for quiet in ("ServerPoweredOff", "BMCServiceDegraded", "CorvaneCollectorDown",
                      "CorvaneDataStale", "CorvaneExporterDown"):
            self.assertNotIn(quiet, {a for a, _ in raised})

    def arrived(self, expr, labels, want):
        for metric, value in self.query(expr):
            if all(metric.get(k) == v for k, v in labels.items()) and value == want:
                return True
        return False

    def check_metrics_page(self):
        page = self.exporter.metrics()
        p = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True,
                           text=True, timeout=60)
        out = p.stdout + p.stderr
        # 0: clean; 3: naming advice only; anything else: the page did not parse.
        self.assertIn(p.returncode, (0, 3), out)
        self.assertNotIn("error while linting", out, out)
        # The metric names are part of corvane's interface; promtool's naming
        # advice on them is known and accepted. Anything else is a fault.
        problems = [l for l in out.splitlines() if l.strip()]
        unexpected = [l for l in problems if not re.match(ACCEPTED_LINT, l)]
        self.assertEqual(unexpected, [], out)


# promtool's naming advice that the fixed metric names draw: sel_logs_count
# is a gauge whose name ends in _count.
ACCEPTED_LINT = r'^sel_logs_count non-histogram and non-summary metrics should not have "_count" suffix$'


if __name__ == "__main__":
    unittest.main()
