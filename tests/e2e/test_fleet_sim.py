"""A real Prometheus scrapes 20 simulated BMCs (sim/fleet) through one
corvane in fleet mode, with the relabelling of deploy/prometheus/fleet.yml:
every target's `up`, `ipmi_up` and sensor series are right, the absent and
failing BMCs among them included.

Needs root (unshare -m, UDP port 623 on 127.0.0.2 and up), sim/'s tools,
/usr/bin/prometheus and the built binary; skips otherwise. Everything
started here is stopped by PID.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import yaml

import harness
import test_prometheus

SIM = os.path.join(harness.ROOT, "sim")
TRIM = os.path.join(harness.ROOT, "scripts", "trim-enterprise-numbers")
EXAMPLE = os.path.join(harness.ROOT, "deploy", "prometheus", "fleet.yml")
COUNT = 20

FLEET_CONFIG = harness.SERVER_CONFIG + """modules:
  default:
    user: admin
    password: corvane-demo
    timeout: 10s
    cache_ttl: 30s
    targets: [127.0.0.0/8]
"""


def udp_623_taken_on(addr):
    """A socket bound to UDP 623 on `addr` or on any address."""
    o = [int(x) for x in addr.split(".")]
    ours = "%02X%02X%02X%02X" % (o[3], o[2], o[1], o[0])
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            a, p = line.split()[1].split(":")
            if p == "026F" and a in (ours, "00000000"):
                return True
    return False


class FleetPrometheusTest(unittest.TestCase):
    def setUp(self):
        reason = test_prometheus.skip_reason()
        if reason is None:
            taken = [a for a in ("127.0.0.%d" % (i + 1) for i in range(1, COUNT + 1))
                     if udp_623_taken_on(a)]
            if taken:
                reason = "UDP port 623 taken on " + ", ".join(taken)
        if reason:
            if os.environ.get("CI") == "true":
                self.fail(reason)
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="corvane-fleet-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.fleet_dir = os.path.join(self.tmp, "fleet")
        self.prom = None

    def tearDown(self):
        subprocess.run([os.path.join(SIM, "fleet"), "stop", self.fleet_dir],
                       capture_output=True, timeout=120)

    def query(self, expr):
        body = self.prom.api("query", query=expr)
        self.assertEqual(body["status"], "success", body)
        return {s["metric"].get("instance"): float(s["value"][1])
                for s in body["data"]["result"]}

    def prometheus_config(self, exporter_port, targets_dir):
        """The shipped example with this test's address, targets and times."""
        with open(EXAMPLE) as f:
            conf = yaml.safe_load(f)
        # Every BMC every 10 s: about half a core of ipmitool runs for 20
        # BMCs, which a shared 2-core machine can spare.
        conf["global"].update(scrape_interval="10s", scrape_timeout="8s", evaluation_interval="10s")
        job = conf["scrape_configs"][0]
        self.assertEqual(job["relabel_configs"][-1]["target_label"], "__address__")
        job["relabel_configs"][-1]["replacement"] = "127.0.0.1:%d" % exporter_port
        job["file_sd_configs"][0]["files"] = [os.path.join(targets_dir, "*.yml")]
        job.update(scrape_interval="10s", scrape_timeout="8s")
        return yaml.safe_dump(conf)

    def test_prometheus_scrapes_a_simulated_fleet(self):
        p = subprocess.run([os.path.join(SIM, "fleet"), "start", str(COUNT), self.fleet_dir],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(os.path.join(self.fleet_dir, "fleet.tsv")) as f:
            fleet = [line.split() for line in f if line.strip()]
        self.assertEqual(len(fleet), COUNT)

        home = os.path.join(self.tmp, "home")
        subprocess.run([TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                       check=True, timeout=60)
        exporter = harness.Exporter(config=FLEET_CONFIG, real_ipmitool=True, env={"HOME": home})
        self.addCleanup(exporter.close)
        exporter.start()

        targets_dir = os.path.join(self.tmp, "targets")
        os.makedirs(targets_dir)
        with open(os.path.join(targets_dir, "rack1.yml"), "w") as f:
            yaml.safe_dump([{"targets": [addr for addr, _, _ in fleet]}], f)
        conf = os.path.join(self.tmp, "prometheus.yml")
        with open(conf, "w") as f:
            f.write(self.prometheus_config(exporter.port, targets_dir))
        self.prom = harness.Prometheus(self, self.tmp, conf)

        fan1 = test_prometheus.sim_fixture_value("FAN1_Speed_F")
        want_up = {addr: (0 if role in ("absent", "failing") else 1) for addr, role, _ in fleet}
        want_fan = {addr: fan1 for addr, role, sensors in fleet
                    if role in ("ok", "slow") and sensors == "default"}

        deadline = time.time() + 120
        while True:
            if not self.prom.running():
                self.fail("prometheus exited: " + self.prom.log()[-3000:])
            try:
                up = self.query('up{job="ipmi"}')
                ipmi_up = self.query('ipmi_up{job="ipmi",collector="ipmi"}')
                bmc_up = self.query('ipmi_up{job="ipmi",collector="bmc"}')
                fans = self.query('fan_speed_rpm{job="ipmi",fan="1",location="front"}')
                ok = (up == {a: 1 for a in want_up} and ipmi_up == want_up
                      and bmc_up == want_up and fans == want_fan)
            except OSError:
                ok = False
            if ok or time.time() > deadline:
                break
            time.sleep(1)
        roles = {addr: role for addr, role, _ in fleet}

        def diff(got, want):
            return {a: (roles.get(a), got.get(a), want.get(a)) for a in set(got) | set(want)
                    if got.get(a) != want.get(a)}

        self.assertEqual(diff(up, {a: 1 for a in want_up}), {})
        self.assertEqual(diff(ipmi_up, want_up), {})
        self.assertEqual(diff(bmc_up, want_up), {})
        self.assertEqual(diff(fans, want_fan), {})
        # Every BMC that answers shows its own chassis; the vendor-named ones
        # are among them.
        power = self.query('chassis_power_status{job="ipmi"}')
        self.assertEqual({a: power.get(a) for a, v in want_up.items() if v},
                         {a: 1 for a, v in want_up.items() if v})
        self.assertTrue([a for a, role, sensors in fleet if sensors == "vendor" and want_up[a]])
        # No ipmitool outlives its scrape for long: a few at most are running.
        self.assertLessEqual(len(harness.children_of(exporter.proc.pid)), 8)


if __name__ == "__main__":
    unittest.main()
