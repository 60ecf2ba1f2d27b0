"""corvane against the real ipmitool and the simulated BMC (sim/)."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (ROOT, SERVER_CONFIG, Exporter, children_of, needs_namespace, parse_metrics,
                     promtool_accepts, value)

SIM = os.path.join(ROOT, "sim")
SIM_BMC = """bmc:
  host: 127.0.0.1
  user: admin
  password: {password}
  timeout: {timeout}
  retries: 0
  cache_ttl: 1s
"""


def udp_port_taken(port):
    hexport = ":%04X " % port
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                if any(hexport in line.split(None, 3)[1] + " " for line in f.readlines()[1:]):
                    return True
        except OSError:
            pass
    return False


class Sim:
    def __init__(self):
        self.run = tempfile.mkdtemp(prefix="corvane-sim-")
        self.env = dict(os.environ, CORVANE_SIM_RUN=self.run,
                        CORVANE_SIM_CONSOLE_PORT=str(self._free_tcp()))

    @staticmethod
    def _free_tcp():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def start(self):
        p = subprocess.run([os.path.join(SIM, "start")], env=self.env, capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("sim/start failed: " + p.stdout + p.stderr)

    def stop(self):
        subprocess.run([os.path.join(SIM, "stop")], env=self.env, capture_output=True)


def zombies_of(pid):
    return [child for child, state, _ in children_of(pid) if state == "Z"]


# The limit only guards against a hang: it is passed only when the page
# never shows what is awaited, so it is generous for a loaded machine.
def wait_for(exporter, predicate, timeout=60):
    deadline = time.time() + timeout
    while True:
        s = parse_metrics(exporter.metrics())
        if predicate(s) or time.time() > deadline:
            return s
        time.sleep(0.3)


@needs_namespace
class SimulatedBMC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if udp_port_taken(623):
            raise unittest.SkipTest("UDP 623 is taken: another BMC simulator runs here")
        cls.sim = Sim()
        try:
            cls.sim.start()
        except (RuntimeError, OSError) as e:
            if os.environ.get("CI") == "true":
                raise  # CI installs everything the simulator needs
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def exporter(self, password="corvane-demo", timeout="5s"):
        return Exporter(config=SERVER_CONFIG, real_ipmitool=True,
                        fixed_config=SIM_BMC.format(password=password, timeout=timeout))

    def test_page_shows_what_the_simulator_serves(self):
        with self.exporter() as e:
            e.start()
            s = wait_for(e, lambda s: value(s, "sel_logs_count") and
                         any(k[0] == "fan_speed_rpm" for k in s))
            self.assertEqual(value(s, "bmc_info", manufacturer="Supermicro", model="X10DRI/T",
                                   firmware="3.88", ipmi_version="2.0"), 1)
            self.assertEqual(value(s, "bmc_service_status"), 1)
            self.assertEqual(value(s, "bmc_network_health", interface="bmc"), 1)
            self.assertEqual(value(s, "ipmi_errors_total"), 0)
            self.assertEqual(value(s, "chassis_power_status"), 1)
            self.assertEqual(value(s, "chassis_cooling_fault"), 1)
            self.assertEqual(value(s, "power_watts"), 276)
            self.assertEqual(value(s, "power_avg_watts"), 268)
            self.assertEqual(value(s, "power_max_watts"), 402)
            self.assertEqual(value(s, "fan_speed_rpm", fan="1", location="front"), 5880)
            self.assertEqual(value(s, "fan_speed_state", fan="2", location="rear"), 1)
            self.assertEqual(value(s, "cpu_temperature_celsius", cpu="1", sensor_type="temp"), 48)
            self.assertEqual(value(s, "psu_power_watts", psu="1", type="vin"), 230)
            self.assertEqual(value(s, "component_temperature_celsius", component="hard_drive", type="hdd"), 33)
            self.assertEqual(value(s, "sel_logs_count"), 9)
            self.assertEqual(value(s, "sel_events_count_by_name", name="power"), 1)
            self.assertEqual(value(s, "sel_events_count_by_state", state="overflow"), 0)
            self.assertGreater(value(s, "sel_events_latest_timestamp", name="other"), 1.7e9)
            status, _, body = e.get("/metrics")
            promtool_accepts(self, body)

    def test_wrong_password_is_counted_and_logged(self):
        with self.exporter(password="wrong") as e:
            e.start()
            s = parse_metrics(e.metrics())
            self.assertEqual(value(s, "ipmi_errors_total"), 1)
            self.assertEqual(value(s, "power_health_status", component="collector"), 2)
            self.assertIn("BMC状态采集失败", e.stderr())
            self.assertEqual(zombies_of(e.proc.pid), [])

    def test_bmc_gone_and_back(self):
        with self.exporter(timeout="1s") as e:
            e.start()
            s = wait_for(e, lambda s: value(s, "last_heartbeat_timestamp"))
            beat = value(s, "last_heartbeat_timestamp")
            self.sim.stop()
            try:
                status, _, body = e.get("/metrics")
                self.assertEqual(status, 200)
                s = parse_metrics(body.decode())
                self.assertEqual(value(s, "ipmi_errors_total"), 1)
                self.assertEqual(value(s, "last_heartbeat_timestamp"), beat)
                self.assertEqual(value(s, "chassis_power_status"), 1)  # last good value
            finally:
                self.sim.start()
            time.sleep(1.1)
            s = wait_for(e, lambda s: value(s, "last_heartbeat_timestamp") > beat)
            self.assertGreater(value(s, "last_heartbeat_timestamp"), beat)
            self.assertEqual(zombies_of(e.proc.pid), [])


if __name__ == "__main__":
    unittest.main()
