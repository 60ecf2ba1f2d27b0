"""corvane beside the FreeIPMI-based IPMI exporter (Debian's
prometheus-ipmi-exporter) on one simulated BMC: family by family, every series
the exporter serves is found on corvane by name and labels (`id` aside, which
is FreeIPMI's record id there and the sensor number here) with the same value
and state; on the single page (/metrics) and on the fleet page (/ipmi, with
backend ipmitool and with backend native), healthy and with readings moved
past non-critical thresholds. Prints the counts.

Needs root (unshare), the peer, ipmitool and sim/'s tools; skips otherwise.
Everything started here is stopped by PID.
"""

import math
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import SERVER_CONFIG, Exporter, free_port, needs_namespace, parse_metrics
from test_fleet_sim import udp_623_taken_on
from test_sim import SIM

PEER = shutil.which("prometheus-ipmi-exporter")
ADDR = "127.0.0.2"  # FreeIPMI talks in-band to 127.0.0.1, never over the network

# sm-lan-mode is a Supermicro OEM command corvane does not send; the rest are
# corvane's rows under the same names.
PEER_CONFIG = """modules:
  default:
    user: "admin"
    pass: "corvane-demo"
    driver: "LAN_2_0"
    privilege: "admin"
    timeout: 10000
    workaround_flags: [opensesspriv]
    collectors: [bmc, ipmi, chassis, dcmi, sel]
"""

SINGLE = """bmc:
  host: %s
  user: admin
  password: corvane-demo
  timeout: 10s
  retries: 0
  cache_ttl: 1s
""" % ADDR

EXTRAS = "extra_metrics: [sensors, status, ipmi_exporter, process]\n"
MODULES = """modules:
  default:
    user: admin
    password: corvane-demo
    timeout: 10s
    cache_ttl: 1s
    extra_metrics: [sensors, status, ipmi_exporter]
    targets: [%s]
  native:
    backend: native
    user: admin
    password: corvane-demo
    timeout: 10s
    cache_ttl: 1s
    extra_metrics: [sensors, status, ipmi_exporter]
    targets: [%s]
""" % (ADDR, ADDR)

# Past non-critical thresholds: fan 2 front at 720 RPM (lnc), PSU1 input at
# 258 V and 9.5 A (unc); each logs an event.
FAULTS = ["sensor_set_value 0x20 0 0x32 12 1", "sensor_set_value 0x20 0 0x50 129 1",
          "sensor_set_value 0x20 0 0x51 95 1"]

# A time, different at every scrape: found, not compared.
TIMES = {"ipmi_scrape_duration_seconds"}


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def compare(peer, ours):
    """(found, equal, problems): every peer series looked up on `ours` by name
    and labels without `id`, which may carry labels of its own beside them."""
    found = equal = 0
    problems = []
    for (name, labels), v in sorted(peer.items()):
        want = {k: x for k, x in labels if k != "id"}
        hits = [w for (n, ls), w in ours.items()
                if n == name and all(dict(ls).get(k) == x for k, x in want.items())]
        if len(hits) != 1:
            problems.append("%s%s: %d series on corvane" % (name, want, len(hits)))
            continue
        found += 1
        if name in TIMES or same(v, hits[0]):
            equal += 1
        else:
            problems.append("%s%s: peer %s, corvane %s" % (name, want, v, hits[0]))
    return found, equal, problems


@needs_namespace
class PeerParity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PEER or not shutil.which("ipmitool") or not shutil.which("ipmi_sim"):
            raise unittest.SkipTest("needs prometheus-ipmi-exporter, ipmitool and ipmi_sim")
        if udp_623_taken_on(ADDR):
            raise unittest.SkipTest("UDP 623 is taken on " + ADDR)
        cls.tmp = tempfile.mkdtemp(prefix="corvane-peer-")
        cls.console = free_port()
        cls.sim_env = dict(os.environ, CORVANE_SIM_RUN=os.path.join(cls.tmp, "sim"),
                           CORVANE_SIM_ADDR=ADDR, CORVANE_SIM_CONSOLE_PORT=str(cls.console))
        cls.peer = cls.exporter = None
        p = subprocess.run([os.path.join(SIM, "start")], env=cls.sim_env, capture_output=True,
                           text=True)
        if p.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise RuntimeError("sim/start failed: " + p.stdout + p.stderr)
        try:
            cls.start_peer()
            cls.exporter = Exporter(config=SERVER_CONFIG + EXTRAS + MODULES, fixed_config=SINGLE,
                                    real_ipmitool=True)
            cls.exporter.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_peer(cls):
        conf = os.path.join(cls.tmp, "peer.yml")
        with open(conf, "w") as f:
            f.write(PEER_CONFIG)
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        cls.peer_port = free_port()
        cls.peer_log = open(os.path.join(cls.tmp, "peer.log"), "wb")
        cls.peer = subprocess.Popen(
            [PEER, "--config.file=" + conf, "--web.listen-address=127.0.0.1:%d" % cls.peer_port],
            env=dict(os.environ, HOME=home), stdout=cls.peer_log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while True:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % cls.peer_port, timeout=5).read()
                return
            except OSError:
                if time.time() > deadline or cls.peer.poll() is not None:
                    raise RuntimeError("the peer did not start")
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.exporter:
            cls.exporter.close()
        if cls.peer:
            cls.peer.terminate()
            try:
                cls.peer.wait(10)
            except subprocess.TimeoutExpired:
                cls.peer.kill()
                cls.peer.wait()
            cls.peer_log.close()
        subprocess.run([os.path.join(SIM, "stop")], env=cls.sim_env, capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def peer_page(self):
        url = "http://127.0.0.1:%d/ipmi?target=%s" % (self.peer_port, ADDR)
        return parse_metrics(urllib.request.urlopen(url, timeout=60).read().decode())

    def pages(self):
        """corvane's pages by name: the single page and the fleet page of each module."""
        e = self.exporter
        out = {"/metrics": parse_metrics(e.metrics())}
        for module in ("default", "native"):
            status, _, body = e.get("/ipmi?target=%s&module=%s" % (ADDR, module), timeout=60)
            self.assertEqual(status, 200, body)
            out["/ipmi module=" + module] = parse_metrics(body.decode())
        return out

    def check(self, phase):
        """Compares until every page has every peer series (corvane refreshes
        in the background, the peer at every scrape), or a minute passed."""
        deadline = time.time() + 60
        while True:
            peer = self.peer_page()
            results = {page: compare(peer, s) for page, s in self.pages().items()}
            if all(not r[2] for r in results.values()) or time.time() > deadline:
                break
            time.sleep(0.5)
        self.assertGreater(len(peer), 40, "the peer's page is short: %s" % sorted(peer))
        for page, (found, equal, problems) in results.items():
            print("%s %s: %d peer series, %d found, %d equal" % (phase, page, len(peer), found,
                                                                 equal))
            self.assertEqual(problems, [], "%s %s" % (phase, page))
        return peer

    def test_every_peer_series_healthy_and_with_faults(self):
        fan = ("ipmi_fan_speed_rpm", (("name", "FAN2_Speed_F"),))
        self.check("healthy")
        # The single page has the process and the scrape's duration too.
        s = parse_metrics(self.exporter.metrics())
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                     "process_open_fds", "ipmi_scrape_duration_seconds"):
            self.assertTrue(any(k[0] == name for k in s), name)

        with socket.create_connection((ADDR, self.console), timeout=10) as c:
            c.sendall(("\n".join(FAULTS) + "\n").encode())
            time.sleep(0.5)
        peer = self.check("faults")
        self.assertEqual(peer[("ipmi_sel_logs_count", frozenset())], 12)
        self.assertEqual(sum(v for (n, ls), v in peer.items()
                             if n == fan[0] and dict(ls).get("name") == "FAN2_Speed_F"), 720)
        states = {dict(ls)["name"]: v for (n, ls), v in peer.items()
                  if n.endswith("_state") and "name" in dict(ls)}
        for name in ("FAN2_Speed_F", "PSU1_VIN", "PSU1_IIN", "Inlet_BMC_Temp"):
            self.assertEqual(states[name], 0, name)  # past lnc/unc: nominal on both


if __name__ == "__main__":
    unittest.main()
