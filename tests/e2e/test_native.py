"""backend: native beside backend: ipmitool, against the same BMCs.

- The simulated BMC (ipmi_sim) in its three sensor sets: the single page
  (/metrics) and a fleet page (/ipmi) with `extra_metrics: [sensors,
  status]` are the same value for value with either backend, times and
  durations aside; the native exporter starts no child process at all (the
  ipmitool first on its PATH is a fake that logs every start) and shows its
  corvane_ipmi_* counters, one session for everything.
- The simulated swarm: fleet pages of generated BMCs (hundreds of sensors,
  long event logs, sensors on LUN 1) the same with either backend.
- An unreachable BMC, a wrong password and a BMC that never answers: the
  same ipmi_up, error counter, power collector state, failure causes and log
  line prefixes with either backend; only the error texts differ.
- Cipher suites: 17 when the BMC offers it (the swarm), 3 when it does not
  (ipmi_sim), and either when `cipher_suite` says so, as a relay between
  corvane and the BMC sees in the Open Session Request.

The test process enters a network namespace of its own (root, unshare), so
that UDP 623 on loopback is its alone. Skips without root, ipmitool, sim/'s
tools or swarmd (a failure under CI=true). Everything started here is
stopped by PID.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import SERVER_CONFIG, Exporter, children_of, parse_metrics, value
from test_sim import Sim
from test_swarm import SWARMD, Swarm

CI = os.environ.get("CI") == "true"
TRIM = os.path.join(harness.ROOT, "scripts", "trim-enterprise-numbers")
PASSWORD = "corvane-demo"

BMC = """bmc:
  host: {host}
  user: admin
  password: {password}
  timeout: {timeout}
  retries: 0
  cache_ttl: {ttl}
  backend: {backend}
"""

MODULE = """  {name}:
    backend: {backend}
    user: admin
    password: {password}
    timeout: {timeout}
    cache_ttl: {ttl}
    extra_metrics: [sensors, status]
    targets: [127.0.0.0/8]
"""


def config(password=PASSWORD, timeout="10s", ttl="1s", modules=("ipmitool", "native")):
    text = SERVER_CONFIG + "extra_metrics: [sensors, status]\nmodules:\n"
    for m in modules:
        backend = m if m in ("ipmitool", "native") else "native"
        text += MODULE.format(name=m, backend=backend, password=password, timeout=timeout, ttl=ttl)
    return text


# What depends on when and how long things ran, not on the BMC; and the
# counters only the native backend has.
TIMELY = re.compile(r"timestamp|duration|heartbeat|^process_|^corvane_ipmi_|"
                    r"^corvane_collector_last_success|^corvane_build_info")


def comparable(samples):
    """The samples both backends must agree on. How many times a refreshed
    collector has failed depends on how long its runs took: the failures
    count only as which collector failed for which cause."""
    out = {}
    for k, v in samples.items():
        if TIMELY.search(k[0]):
            continue
        if k[0] == "corvane_collector_failures_total":
            v = v > 0
        elif v != v:
            v = "NaN"  # NaN == NaN, for the comparison
        out[k] = v
    return out


def skip(reason):
    if CI:
        raise RuntimeError(reason)
    raise unittest.SkipTest(reason)


def setUpModule():
    if os.geteuid() != 0 or not harness.can_unshare():
        skip("needs root (a private network namespace, UDP 623)")
    if not os.path.exists(harness.BINARY):
        skip("binary not built: " + harness.BINARY)
    if not shutil.which("ipmitool"):
        skip("ipmitool not installed")
    reason = harness.private_network()
    if reason:
        skip(reason)
    global HOME
    HOME = tempfile.mkdtemp(prefix="corvane-native-home-")
    # ipmitool reads the enterprise-number registry at every start: the
    # trimmed one keeps each run short.
    subprocess.run([TRIM, os.path.join(HOME, ".local/usr/share/misc/enterprise-numbers.txt")],
                   check=True, timeout=60)


def tearDownModule():
    shutil.rmtree(HOME, ignore_errors=True)


def needs_sim():
    missing = [t for t in ("ipmi_sim", "sdrcomp", "gcc") if not shutil.which(t)]
    if not os.path.exists("/usr/include/OpenIPMI/mcserv.h"):
        missing.append("libopenipmi-dev")
    if missing:
        skip("sim/'s tools missing: " + ", ".join(missing))


def needs_swarm():
    if not os.access(SWARMD, os.X_OK):
        skip("swarmd not built: " + SWARMD)


def exporter(test, conf, bmc, fake_ipmitool=False):
    e = Exporter(config=conf, fixed_config=bmc, real_ipmitool=not fake_ipmitool,
                 env={"HOME": HOME})
    test.addCleanup(e.close)
    return e


class NoChildren(threading.Thread):
    """Samples an exporter's children every 20 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.seen, self.halt = pid, [], threading.Event()

    def run(self):
        while not self.halt.wait(0.02):
            self.seen += children_of(self.pid)

    def stop(self):
        self.halt.set()
        self.join()
        return self.seen


def settled(e, path, entries, family="ipmi_temperature_celsius", timeout=60):
    """The page at `path` once the event log shows `entries` entries and
    `family` is there, and one cache lifetime later, so that every collector
    has run twice."""
    deadline = time.time() + timeout
    while True:
        s = parse_metrics(e.metrics(path))
        if value(s, "sel_logs_count") == entries and any(k[0] == family for k in s):
            time.sleep(1.5)
            return parse_metrics(e.metrics(path))
        if time.time() > deadline:
            raise AssertionError("%s did not settle: %s" % (path, sorted({k[0] for k in s})))
        time.sleep(0.3)


class SimulatedBMC(unittest.TestCase):
    def setUp(self):
        needs_sim()

    def check_set(self, sensors):
        sim = Sim()
        sim.env["CORVANE_SIM_SENSORS"] = sensors
        sim.start()
        self.addCleanup(sim.stop)
        bmc = dict(host="127.0.0.1", password=PASSWORD, timeout="10s", ttl="1s")
        theirs = exporter(self, config(), BMC.format(backend="ipmitool", **bmc))
        ours = exporter(self, config(modules=("native",)), BMC.format(backend="native", **bmc),
                        fake_ipmitool=True)
        theirs.start()
        ours.start()
        watch = NoChildren(ours.proc.pid)
        watch.start()
        fleet = "/ipmi?target=127.0.0.1&module="
        pages = {
            "single ipmitool": settled(theirs, "/metrics", 9),
            "single native": settled(ours, "/metrics", 9),
            "fleet ipmitool": settled(theirs, fleet + "ipmitool", 9),
            "fleet native": settled(ours, fleet + "native", 9),
        }
        self.assertEqual(watch.stop(), [])
        self.assertFalse(os.path.exists(ours.calls_log), "the native exporter ran ipmitool")
        for page in ("single", "fleet"):
            with self.subTest(page=page):
                theirs_p, ours_p = pages[page + " ipmitool"], pages[page + " native"]
                self.assertEqual(comparable(ours_p), comparable(theirs_p))
                self.assertTrue(any(k[0] == "ipmi_temperature_celsius" for k in ours_p))
                self.assertEqual(value(ours_p, "corvane_ipmi_sessions_opened_total"), 1)
                self.assertEqual(value(ours_p, "corvane_ipmi_timeouts_total"), 0)
                self.assertIsNone(value(theirs_p, "corvane_ipmi_sessions_opened_total"))
        rc, _, err = ours.stop()
        self.assertEqual(rc, 0, err)

    def test_default_set(self):
        self.check_set("default")

    def test_vendor_set(self):
        self.check_set("vendor")

    def test_odd_set(self):
        self.check_set("odd")


class Swarms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_swarm()
        cls.swarm = Swarm(cls.addClassCleanup, 12, "--seed", "7", "--no-drift", "--absent", "0.1",
                          "--wrong-password", "0.1")

    def test_fleet_pages_are_the_same(self):
        e = exporter(self, config(), BMC.format(host="127.0.0.1", password=PASSWORD, timeout="2s",
                                                ttl="1s", backend="ipmitool"))
        e.start()
        healthy = self.swarm.of_role("ok")[:6]
        self.assertTrue(healthy)
        for addr in healthy:
            entries = self.swarm.truth(addr)["sel"]["entries"]
            with self.subTest(addr=addr):
                path = "/ipmi?target=%s&module=" % addr
                theirs = settled(e, path + "ipmitool", entries, "ipmi_up")
                ours = settled(e, path + "native", entries, "ipmi_up")
                self.assertEqual(comparable(ours), comparable(theirs))
                self.assertEqual(value(ours, "ipmi_up", collector="ipmi"), 1)
                self.assertEqual(value(ours, "corvane_ipmi_sessions_opened_total"), 1)

    def test_native_target_maps_libcrypto_on_first_need(self):
        e = exporter(self, config(modules=("native",)),
                     BMC.format(host="127.0.0.9", password=PASSWORD, timeout="1s", ttl="30s",
                                backend="ipmitool"), fake_ipmitool=True)
        e.start()

        def maps():
            with open("/proc/%d/maps" % e.proc.pid) as f:
                return f.read()

        self.assertNotIn("libcrypto", maps())
        addr = self.swarm.of_role("ok")[0]
        s = parse_metrics(e.metrics("/ipmi?target=%s&module=native" % addr))
        self.assertEqual(value(s, "ipmi_up", collector="bmc"), 1)
        self.assertIn("libcrypto", maps())


def error_free(line):
    """A log line without its date and the error text: what both backends'
    lines must share."""
    line = re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line)
    line = re.sub(r"module=\w+: ", "module=M: ", line)
    m = re.search(r"command failed after|(DCMI )?Get [A-Z]", line)
    return line[:m.start()] if m else line


class Failures(unittest.TestCase):
    """A BMC nobody answers for (no listener), one that holds another
    password, one that reads and never answers: the single page and a
    fleet page of each, with either backend."""

    @classmethod
    def setUpClass(cls):
        needs_swarm()
        cls.swarm = Swarm(cls.addClassCleanup, 10, "--seed", "3", "--absent", "0.1",
                          "--wrong-password", "0.1")

    def check(self, host):
        pages, lines = {}, {}
        exporters = {}
        for backend in ("ipmitool", "native"):
            e = exporter(self, config(timeout="2s", ttl="3s"),
                         BMC.format(host=host, password=PASSWORD, timeout="2s", ttl="3s",
                                    backend=backend))
            e.start()
            exporters[backend] = e

        def scrape(backend, e):
            path = "/ipmi?target=%s&module=%s" % (host, backend)
            e.metrics()
            e.metrics(path)
            # Past the first background refresh of the event log and sensors.
            time.sleep(4)
            pages[backend] = (parse_metrics(e.metrics()), parse_metrics(e.metrics(path)))

        # Side by side: each waits out its time-outs.
        threads = [threading.Thread(target=scrape, args=kv) for kv in exporters.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for backend, e in exporters.items():
            self.assertIn(backend, pages)
            rc, _, err = e.stop()
            self.assertEqual(rc, 0, err)
            lines[backend] = {error_free(l) for l in err.splitlines()
                              if re.match(r"\d{4}/\d\d/\d\d ", l)}
        for i, page in enumerate(("single", "fleet")):
            with self.subTest(page=page):
                theirs, ours = pages["ipmitool"][i], pages["native"][i]
                self.assertEqual(comparable(ours), comparable(theirs))
                for collector in ("bmc", "chassis", "dcmi", "sel", "ipmi"):
                    self.assertEqual(value(ours, "ipmi_up", collector=collector), 0, collector)
        single = pages["native"][0]
        self.assertGreaterEqual(value(single, "ipmi_errors_total"), 1)
        self.assertEqual(value(single, "power_health_status", component="collector"), 2)
        self.assertEqual(lines["native"], lines["ipmitool"])
        return pages["native"]

    def test_unreachable(self):
        single, _ = self.check("127.0.0.9")
        self.assertGreater(value(single, "corvane_collector_failures_total", collector="bmc",
                                 cause="timeout"), 0)

    def test_wrong_password(self):
        single, _ = self.check(self.swarm.of_role("wrong-password")[0])
        self.assertGreater(value(single, "corvane_collector_failures_total", collector="bmc",
                                 cause="bmc"), 0)
        # Refused at once and not tried again: no session, no time-out.
        self.assertEqual(value(single, "corvane_ipmi_timeouts_total"), 0)
        self.assertEqual(value(single, "corvane_ipmi_sessions_opened_total"), 0)

    def test_hanging(self):
        single, _ = self.check(self.swarm.of_role("absent")[0])
        self.assertGreater(value(single, "corvane_ipmi_timeouts_total"), 0)


# Open Session Request (payload type 10h): its authentication algorithm is
# byte 12 of the payload: 01h RAKP-HMAC-SHA1 (suite 3), 03h RAKP-HMAC-SHA256
# (suite 17).
SUITE_OF_AUTH = {0x01: 3, 0x03: 17}


class Relay(threading.Thread):
    """UDP 623 on `listen`, forwarded to `bmc`:623 and back; notes the
    cipher suite of every Open Session Request that passes."""

    def __init__(self, test, listen, bmc):
        super().__init__(daemon=True)
        self.down = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.down.bind((listen, 623))
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.connect((bmc, 623))
        self.client, self.suites, self.halt = None, [], False
        test.addCleanup(self.close)
        self.start()

    def run(self):
        import select
        while not self.halt:
            ready, _, _ = select.select([self.down, self.up], [], [], 0.1)
            for s in ready:
                try:
                    if s is self.down:
                        data, self.client = self.down.recvfrom(2048)
                        if len(data) > 16 + 12 and data[4] == 0x06 and data[5] & 0x3f == 0x10:
                            self.suites.append(SUITE_OF_AUTH.get(data[16 + 12]))
                        self.up.send(data)
                    elif self.client:
                        self.down.sendto(self.up.recv(2048), self.client)
                except OSError:
                    pass

    def close(self):
        self.halt = True
        self.join()
        self.down.close()
        self.up.close()


class CipherSuites(unittest.TestCase):
    def test_strongest_offered_unless_asked(self):
        needs_swarm()
        swarm = Swarm(self.addCleanup, 1)
        relays = {"swarm": Relay(self, "127.0.0.50", swarm.bmcs[0][0])}
        cases = [("swarm", 0, 17), ("swarm", 3, 3), ("swarm", 17, 17)]
        if all(shutil.which(t) for t in ("ipmi_sim", "sdrcomp", "gcc")):
            sim = Sim()
            sim.env["CORVANE_SIM_ADDR"] = "127.0.0.2"
            sim.start()
            self.addCleanup(sim.stop)
            relays["ipmi_sim"] = Relay(self, "127.0.0.51", "127.0.0.2")
            cases.append(("ipmi_sim", 0, 3))
        elif CI:
            self.fail("sim/'s tools missing")
        conf = SERVER_CONFIG + "modules:\n"
        for suite in (0, 3, 17):
            conf += MODULE.format(name="suite%d" % suite, backend="native", password=PASSWORD,
                                  timeout="5s", ttl="30s") + "    cipher_suite: %d\n" % suite
        e = exporter(self, conf, BMC.format(host="127.0.0.9", password=PASSWORD, timeout="1s",
                                            ttl="30s", backend="ipmitool"), fake_ipmitool=True)
        e.start()
        listen = {"swarm": "127.0.0.50", "ipmi_sim": "127.0.0.51"}
        for bmc, asked, want in cases:
            with self.subTest(bmc=bmc, cipher_suite=asked):
                relay = relays[bmc]
                relay.suites.clear()
                s = parse_metrics(e.metrics("/ipmi?target=%s&module=suite%d"
                                            % (listen[bmc], asked)))
                self.assertEqual(value(s, "ipmi_up", collector="chassis"), 1)
                self.assertEqual(relay.suites, [want])
        if "ipmi_sim" not in relays:
            self.skipTest("sim/'s tools missing: suite 3 by choice of the BMC not checked")


if __name__ == "__main__":
    unittest.main()
