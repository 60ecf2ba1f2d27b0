"""The simulated swarm (sim/swarm) against clients written by other hands:
ipmitool (lanplus; its own choice of cipher suite, -C 3 and -C 17) and
FreeIPMI's tools (-D LAN_2_0, -I 3 and -I 17) print listings that agree with
the swarm's generated truth; corvane reads them; the swarm's copy of sim/'s
BMC gives the same listings and the same corvane page as ipmi_sim itself;
and the faulty roles fail the way real BMCs do.

The test process enters a network namespace of its own (root, unshare), so
that UDP 623 on the swarm's loopback addresses is its alone and nothing it
starts can reach a real network. Skips without root, swarmd or ipmitool;
skips the FreeIPMI cases without freeipmi-tools and the ipmi_sim case
without sim/'s tools. Everything started here is stopped by PID.
"""

import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Exporter, parse_metrics, value

SIM = os.path.join(harness.ROOT, "sim")
SWARM = os.path.join(SIM, "swarm")
SWARMD = os.environ.get("CORVANE_SWARMD",
                        os.path.join(harness.ROOT, "build", "sim", "swarmd", "swarmd"))
FREEIPMI = ("bmc-info", "ipmi-sensors", "ipmi-sel", "ipmi-chassis", "ipmi-dcmi")
PASSWORD = "corvane-demo"
CI = os.environ.get("CI") == "true"

# ipmitool's and FreeIPMI's names of the sensor types the swarm generates.
TYPE_NAMES = {0x01: "Temperature", 0x02: "Voltage", 0x03: "Current", 0x04: "Fan",
              0x05: "Physical Security", 0x07: "Processor", 0x08: "Power Supply",
              0x0b: "Other", 0x0c: "Memory", 0x0d: "Drive Slot / Bay",
              0x10: "Event Logging Disabled"}
FREEIPMI_UNITS = {"degrees C": "C", "Volts": "V", "Amps": "A", "Watts": "W", "RPM": "RPM",
                  "CFM": "CFM", "percent": "%"}
STATUS_EVENTS = {"unc": "At or Above (>=) Upper Non-Critical Threshold",
                 "ucr": "At or Above (>=) Upper Critical Threshold",
                 "unr": "At or Above (>=) Upper Non-Recoverable Threshold",
                 "lnc": "At or Below (<=) Lower Non-Critical Threshold",
                 "lcr": "At or Below (<=) Lower Critical Threshold",
                 "lnr": "At or Below (<=) Lower Non-Recoverable Threshold"}


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (a private network namespace, UDP 623)"
    if not os.access(SWARMD, os.X_OK):
        return "swarmd not built: " + SWARMD
    if not shutil.which("ipmitool"):
        return "ipmitool not installed"
    return None


def setUpModule():
    reason = skip_reason()
    if reason is None:
        reason = harness.private_network()
    if reason:
        if CI:
            raise RuntimeError(reason)
        raise unittest.SkipTest(reason)


def run(argv, timeout=120, env=None):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, TZ="UTC", **(env or {})))
    return p.returncode, p.stdout, p.stderr


def ipmitool(addr, *words, password=PASSWORD, cipher=None, extra=()):
    argv = ["ipmitool", "-I", "lanplus", "-H", addr, "-U", "admin", "-E"]
    if cipher:
        argv += ["-C", str(cipher)]
    return run(argv + list(extra) + list(words), env={"IPMI_PASSWORD": password})


class Swarm:
    def __init__(self, cleanup, count, *args):
        """cleanup: the test's or class's addCleanup."""
        self.dir = tempfile.mkdtemp(prefix="corvane-swarm-")
        cleanup(shutil.rmtree, self.dir, ignore_errors=True)
        cleanup(self.stop)
        rc, out, err = run([SWARM, "start", str(count), self.dir] + list(args),
                           env={"CORVANE_SWARMD": SWARMD})
        if rc != 0:
            raise AssertionError("sim/swarm start failed: " + out + err)
        with open(os.path.join(self.dir, "bmcs.tsv")) as f:
            self.bmcs = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]

    def stop(self):
        run([SWARM, "stop", self.dir], env={"CORVANE_SWARMD": SWARMD})

    def truth(self, addr):
        rc, out, err = run([SWARMD, "truth", self.dir, addr])
        assert rc == 0, err
        return json.loads(out)

    def of_role(self, role):
        return [b[0] for b in self.bmcs if b[1] == role]


def fields(text, sep=":"):
    """{key: value} of "Key   : value" lines."""
    out = {}
    for line in text.splitlines():
        k, s, v = line.partition(sep)
        if s and k.strip() and k.strip() not in out:
            out[k.strip()] = v.strip()
    return out


def table(text):
    """Rows of a "|"-separated listing, cells stripped; header rows included."""
    return [[c.strip() for c in line.split("|")] for line in text.splitlines() if "|" in line]


class Reading:
    """What a client may print for a truth sensor: its value, or anywhere in
    the range its drift covers, to the two decimals the clients print."""

    def __init__(self, sensor):
        lo, hi = sensor.get("range") or (sensor["value"], sensor["value"])
        self.lo, self.hi = lo - 0.006, hi + 0.006

    def admits(self, printed):
        return self.lo <= float(printed) <= self.hi


def sel_time(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc)


class Listings(unittest.TestCase):
    """Healthy BMCs with drifting readings, one of each manufacturer, one with
    a second sensor LUN and one with an empty event log."""

    @classmethod
    def setUpClass(cls):
        cls.swarm = Swarm(cls.addClassCleanup, 80, "--seed", "7")
        cls.picked = {}
        for addr, _, _, _ in cls.swarm.bmcs:
            t = cls.swarm.truth(addr)
            kinds = ["mfg-%d" % t["device"]["manufacturer_id"]]
            if any(s["lun"] for s in t["sensors"]):
                kinds.append("lun")
            if not t["sel"]["records"]:
                kinds.append("empty-sel")
            for k in kinds:
                cls.picked.setdefault(k, addr)
        missing = {"mfg-10876", "mfg-674", "mfg-11", "mfg-19046", "lun",
                   "empty-sel"} - set(cls.picked)
        assert not missing, "seed 7 has no BMC for %s" % missing

    def addresses(self):
        return sorted(set(self.picked.values()))

    def check_ipmitool(self, addr, t):
        rc, out, err = ipmitool(addr, "mc", "info")
        self.assertEqual((rc, err), (0, ""))
        f = fields(out)
        self.assertEqual(f["Manufacturer ID"], str(t["device"]["manufacturer_id"]))
        self.assertTrue(f["Product ID"].startswith(str(t["device"]["product_id"]) + " "))
        self.assertEqual(f["Firmware Revision"], t["device"]["firmware"])
        self.assertEqual(f["IPMI Version"], "2.0")
        self.assertEqual(f["Device Available"], "yes")
        self.assertEqual(f["Provides Device SDRs"], "yes")

        rc, out, err = ipmitool(addr, "lan", "print")
        self.assertEqual((rc, err), (0, ""))
        f, lan = fields(out), t["lan"]
        self.assertEqual((f["IP Address"], f["Subnet Mask"], f["MAC Address"],
                          f["Default Gateway IP"], f["Set in Progress"]),
                         (lan["ip"], lan["netmask"], lan["mac"], lan["gateway"], "Set Complete"))
        self.assertEqual(f["IP Address Source"],
                         "DHCP Address" if lan["ip_source"] == "dhcp" else "Static Address")
        self.assertEqual(f["RMCP+ Cipher Suites"], "3,17")

        rc, out, err = ipmitool(addr, "chassis", "status")
        self.assertEqual((rc, err), (0, ""))
        f, ch = fields(out), t["chassis"]
        self.assertEqual(f["System Power"], "on" if ch["power_on"] else "off")
        self.assertEqual(f["Power Restore Policy"], ch["power_restore_policy"])
        self.assertEqual(f["Main Power Fault"], str(ch["main_power_fault"]).lower())
        self.assertEqual(f["Cooling/Fan Fault"], str(ch["cooling_fault"]).lower())

        rc, out, err = ipmitool(addr, "dcmi", "power", "reading")
        self.assertEqual((rc, err), (0, ""))
        p = t["power"]
        watts = {k: int(v) for k, v in re.findall(r"(\w[\w ]+):\s+(\d+) Watts", out)}
        self.assertTrue(p["minimum"] <= watts["Instantaneous power reading"] <= p["maximum"])
        self.assertEqual(watts["Minimum during sampling period"], p["minimum"])
        self.assertEqual(watts["Maximum during sampling period"], p["maximum"])
        self.assertEqual(watts["Average power reading over sample period"], p["average"])
        self.assertIn("Power reading state is:                   %s"
                      % ("activated" if p["active"] else "deactivated"), out)

        rc, out, err = ipmitool(addr, "sdr", "elist", "full")
        self.assertEqual((rc, err), (0, ""))
        rows = {r[0]: r for r in table(out)}
        full = [s for s in t["sensors"] if s["record"] == "full"]
        self.assertEqual(len(rows), len(full))
        for s in full:
            name, number, status, entity, reading = rows[s["name"]]
            self.assertEqual(number, "%02Xh" % s["number"], s["name"])
            self.assertEqual(entity, s["entity"], s["name"])
            self.assertEqual(status, s["status"], s["name"])
            if s["kind"] == "discrete":
                if 3 in s["states"] and s["sensor_type"] == 8:
                    self.assertIn("Power Supply AC lost", reading)
                self.assertEqual(reading == "", not s["states"], s["name"])
            elif s["value"] is None:
                self.assertEqual(reading, "No Reading", s["name"])
            else:
                num, _, unit = reading.partition(" ")
                # ipmitool cuts the reading to 15 characters ("105.50 degrees").
                self.assertEqual(reading, (num + " " + s["unit"])[:15].rstrip(), s["name"])
                self.assertTrue(Reading(s).admits(num), (s["name"], reading, s))

        rc, out, err = ipmitool(addr, "sdr", "elist", "compact")
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(r[0] for r in table(out)),
                         sorted(s["name"] for s in t["sensors"] if s["record"] == "compact"))

        rc, out, err = ipmitool(addr, "sel", "info")
        self.assertEqual((rc, err), (0, ""))
        f, sel = fields(out), t["sel"]
        self.assertEqual(f["Entries"], str(sel["entries"]))
        self.assertEqual(f["Free Space"], "%d bytes" % sel["free_bytes"])
        self.assertEqual(f["Overflow"], str(sel["overflow"]).lower())

        rc, out, err = ipmitool(addr, "sel", "list")
        self.assertEqual(rc, 0)
        rows = table(out)
        self.assertEqual(len(rows), sel["entries"])
        if not rows:
            self.assertEqual(err.strip(), "SEL has no entries")
        for row, e in zip(rows, sel["records"]):
            when = sel_time(e["time"])
            self.assertEqual(row[0], "%x" % e["id"])
            self.assertEqual(row[1], when.strftime("%m/%d/%y"))
            self.assertEqual(row[2], when.strftime("%H:%M:%S UTC"))
            self.assertTrue(row[3].startswith(TYPE_NAMES.get(e["sensor_type"], "")), row)
            self.assertTrue(row[3].endswith("#0x%02x" % e["sensor_number"]), row)
            self.assertEqual(row[-1], e["direction"], row)

    def test_ipmitool_lists_the_truth(self):
        for addr in self.addresses():
            with self.subTest(addr=addr):
                self.check_ipmitool(addr, self.swarm.truth(addr))

    def test_ipmitool_cipher_suites_3_and_17(self):
        addr = self.picked["mfg-10876"]
        outputs = set()
        for cipher in (None, 3, 17):
            rc, out, err = ipmitool(addr, "sdr", "elist", "full", cipher=cipher)
            self.assertEqual((rc, err), (0, ""), cipher)
            # Drift may move a reading between two runs; names and statuses stay.
            outputs.add(tuple(tuple(r[:4]) for r in table(out)))
        self.assertEqual(len(outputs), 1)
        rc, out, _ = ipmitool(addr, "-v", "mc", "info")
        self.assertIn("Using best available cipher suite 17", out + _)

    def test_freeipmi_lists_the_truth(self):
        missing = [t for t in FREEIPMI if not shutil.which(t)]
        if missing:
            self.skipTest("freeipmi-tools not installed (%s)" % ", ".join(missing))
        cache = tempfile.mkdtemp(prefix="corvane-sdr-cache-")
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        os.chmod(cache, 0o700)
        for n, addr in enumerate(self.addresses()):
            suite = ("3", "17")[n % 2]
            with self.subTest(addr=addr, suite=suite):
                self.check_freeipmi(addr, self.swarm.truth(addr), suite, cache)

    def check_freeipmi(self, addr, t, suite, cache):
        common = ["-h", addr, "-u", "admin", "-p", PASSWORD, "-D", "LAN_2_0", "-I", suite]
        sdr = ["--sdr-cache-directory=" + cache, "--quiet-cache"]

        rc, out, err = run(["bmc-info"] + common)
        self.assertEqual((rc, err), (0, ""))
        f = fields(out)
        self.assertTrue(f["Manufacturer ID"].endswith("(%d)" % t["device"]["manufacturer_id"]))
        self.assertEqual(f["Product ID"], str(t["device"]["product_id"]))
        self.assertEqual(f["Firmware Revision"], t["device"]["firmware"])
        g = t["device"]["guid"]
        # FreeIPMI prints the GUID's bytes in reverse, as a UUID.
        b = bytes.fromhex(g)[::-1].hex()
        self.assertEqual(f["System GUID"], "-".join((b[:8], b[8:12], b[12:16], b[16:20], b[20:])))

        rc, out, err = run(["ipmi-sensors", "--output-sensor-thresholds"] + common + sdr)
        self.assertEqual((rc, err), (0, ""))
        rows = {int(r[0]): r for r in table(out)[1:]}
        self.assertEqual(len(rows), len(t["sensors"]))
        for s in t["sensors"]:
            _, name, _, reading, units, *thr, event = rows[s["record_id"]]
            self.assertEqual(name, s["name"])
            if s["kind"] == "discrete":
                self.assertEqual(reading, "N/A")
                if 3 in s["states"] and s["sensor_type"] == 8:
                    self.assertIn("'Power Supply input lost (AC/DC)'", event)
                continue
            self.assertEqual(units, FREEIPMI_UNITS[s["unit"]], name)
            if s["lun"] != 0:
                # FreeIPMI reads sensors on LUN 0 only unless told to bridge
                # (--bridge-sensors, through Send Message, which the swarm lacks).
                self.assertEqual((reading, event), ("N/A", "N/A"), name)
                continue
            if s["value"] is None:
                self.assertEqual((reading, event), ("N/A", "N/A"), name)
                continue
            self.assertTrue(Reading(s).admits(reading), (name, reading, s))
            self.assertEqual(event, "'%s'" % STATUS_EVENTS.get(s["status"], "OK"), name)
            want = [s["thresholds"].get(k) for k in ("lnr", "lc", "lnc", "unc", "uc", "unr")]
            got = [None if v == "N/A" else float(v) for v in thr]
            for w, g in zip(want, got):
                self.assertTrue(w is None and g is None or abs(w - g) < 0.006, (name, want, got))

        rc, out, err = run(["ipmi-sel"] + common + sdr)
        self.assertEqual((rc, err), (0, ""))
        rows = table(out)[1:]
        sel = t["sel"]["records"]
        self.assertEqual(len(rows), len(sel))
        names = {s["number"]: s["name"] for s in t["sensors"] if s["lun"] == 0}
        for row, e in zip(rows, sel):
            when = sel_time(e["time"])
            self.assertEqual(row[0], str(e["id"]))
            self.assertEqual(row[1], when.strftime("%b-%d-%Y"))
            self.assertEqual(row[2], when.strftime("%H:%M:%S"))
            # An event of a sensor on LUN 1 is named after the LUN 0 sensor
            # of its number, by FreeIPMI as by ipmitool (see sim/README.md).
            self.assertEqual(row[3], names.get(e["sensor_number"], "Sensor #%d" % e["sensor_number"]),
                             row)

        rc, out, err = run(["ipmi-sel", "--info"] + common + sdr)
        self.assertEqual((rc, err), (0, ""))
        f = fields(out)
        self.assertEqual(f["Number of log entries"], str(t["sel"]["entries"]))
        self.assertEqual(f["Free space remaining"], "%d bytes" % t["sel"]["free_bytes"])

        rc, out, err = run(["ipmi-chassis", "--get-chassis-status"] + common)
        self.assertEqual((rc, err), (0, ""))
        f = fields(out)
        self.assertEqual(f["System Power"], "on" if t["chassis"]["power_on"] else "off")
        self.assertEqual(f["Cooling/fan fault"], str(t["chassis"]["cooling_fault"]).lower())

        rc, out, err = run(["ipmi-dcmi", "--get-system-power-statistics"] + common)
        self.assertEqual((rc, err), (0, ""))
        f, p = fields(out), t["power"]
        self.assertTrue(p["minimum"] <= int(f["Current Power"].split()[0]) <= p["maximum"])
        self.assertEqual(f["Minimum Power over sampling duration"], "%d watts" % p["minimum"])
        self.assertEqual(f["Maximum Power over sampling duration"], "%d watts" % p["maximum"])
        self.assertEqual(f["Average Power over sampling duration"], "%d watts" % p["average"])
        self.assertEqual(f["Statistics reporting time period"], "%d milliseconds" % p["period_ms"])

    @harness.needs_namespace
    def test_corvane_reads_the_swarm(self):
        addr = self.picked["mfg-10876"]
        t = self.swarm.truth(addr)
        with corvane(addr) as e:
            s = settle(e, t["sel"]["entries"])
            self.assertEqual(value(s, "bmc_info", manufacturer="Supermicro", model="X10DRI/T",
                                   firmware=t["device"]["firmware"], ipmi_version="2.0"), 1)
            self.assertEqual(value(s, "ipmi_errors_total"), 0)
            self.assertEqual(value(s, "chassis_power_status"), int(t["chassis"]["power_on"]))
            self.assertEqual(value(s, "power_max_watts"), t["power"]["maximum"])
            self.assertEqual(value(s, "power_avg_watts"), t["power"]["average"])
            fans = {s2["name"]: s2 for s2 in t["sensors"]
                    if re.fullmatch(r"FAN\d+_Speed_[FR]", s2["name"]) and s2["value"] is not None}
            self.assertTrue(fans)
            for name, fan in fans.items():
                number, location = re.fullmatch(r"FAN(\d+)_Speed_([FR])", name).groups()
                got = value(s, "fan_speed_rpm", fan=number,
                            location={"F": "front", "R": "rear"}[location])
                self.assertTrue(Reading(fan).admits(got), (name, got, fan))

    @harness.needs_namespace
    def test_corvane_sensor_families_read_vendor_names(self):
        addr = self.picked["mfg-674"]
        t = self.swarm.truth(addr)
        temps = [x for x in t["sensors"] if x.get("unit") == "degrees C" and x["value"] is not None
                 # ipmitool cuts "105.50 degrees C" to "105.50 degrees" (see sim/README.md)
                 and len("%.2f degrees C" % x["value"]) <= 15]
        self.assertTrue(temps)
        with corvane(addr, extra="extra_metrics: [sensors]\n") as e:
            s = settle(e, t["sel"]["entries"], "ipmi_temperature_celsius")
            got = {dict(k[1])["name"]: v for k, v in s.items() if k[0] == "ipmi_temperature_celsius"}
            state = {dict(k[1])["name"]: v for k, v in s.items() if k[0] == "ipmi_temperature_state"}
        for x in temps:
            self.assertTrue(Reading(x).admits(got[x["name"]]), (x["name"], got.get(x["name"]), x))
            # Past a non-critical threshold is nominal, as FreeIPMI reads it.
            want = {"ok": 0, "unc": 0, "lnc": 0}.get(x["status"], 2)
            self.assertEqual(state[x["name"]], want, x["name"])


def corvane(addr, password=PASSWORD, extra=""):
    return Exporter(config=harness.SERVER_CONFIG + extra, real_ipmitool=True, fixed_config="""bmc:
  host: %s
  user: admin
  password: %s
  timeout: 10s
  retries: 0
  cache_ttl: 1s
""" % (addr, password))


def settle(e, entries, family="fan_speed_rpm", timeout=30):
    """The page once the background collectors have been through the
    sensors (some of `family` is there) and the event log of `entries`
    entries (the page counts 0 until the first run is through)."""
    e.start()
    deadline = time.time() + timeout
    while True:
        s = parse_metrics(e.metrics())
        if value(s, "sel_logs_count") == entries and any(k[0] == family for k in s):
            return s
        if time.time() > deadline:
            raise AssertionError("no sensor or event-log values after %d s: %s" % (timeout, s))
        time.sleep(0.3)


# Samples that depend on when and how long things ran, not on the BMC.
TIMELY = re.compile(r"timestamp|duration|seconds|heartbeat|^process_|^go_|^corvane_")


def steady(samples):
    return {k: v for k, v in samples.items() if not TIMELY.search(k[0])}


class SimCopy(unittest.TestCase):
    """The swarm's `--personality sim` against sim/start's ipmi_sim."""

    def setUp(self):
        for tool in ("ipmi_sim", "sdrcomp", "gcc"):
            if not shutil.which(tool):
                if CI:
                    self.fail(tool + " not installed")
                self.skipTest(tool + " not installed (sim/'s tools)")
        run_dir = tempfile.mkdtemp(prefix="corvane-sim-")
        self.addCleanup(shutil.rmtree, run_dir, ignore_errors=True)
        env = {"CORVANE_SIM_RUN": run_dir, "CORVANE_SIM_ADDR": "127.0.0.2",
               "CORVANE_SIM_CONSOLE_PORT": str(harness.free_port())}
        rc, out, err = run([os.path.join(SIM, "start")], env=env)
        self.addCleanup(run, [os.path.join(SIM, "stop")], env=env)
        self.assertEqual(rc, 0, out + err)
        self.swarm = Swarm(self.addCleanup, 2, "--personality", "sim")
        self.ours, self.theirs = "127.1.0.1", "127.0.0.2"

    def masked(self, text):
        # Dates and times differ by when each BMC started; nothing else may.
        text = re.sub(r"\d\d/\d\d/\d\d(\d\d)?|[A-Z][a-z]{2}-\d\d-\d{4}", "<date>", text)
        return re.sub(r"\d\d:\d\d:\d\d", "<time>", text)

    def test_same_listings(self):
        for words in (["mc", "info"], ["lan", "print"], ["chassis", "status"],
                      ["dcmi", "power", "reading"], ["sdr", "elist", "full"],
                      ["sdr", "elist", "compact"], ["sel", "info"], ["sel", "list"],
                      ["sel", "elist"]):
            with self.subTest(command=" ".join(words)):
                theirs, ours = ipmitool(self.theirs, *words), ipmitool(self.ours, *words)
                self.assertEqual(theirs[0], 0, theirs)
                self.assertEqual(self.masked(ours[1]), self.masked(theirs[1]))
        if any(not shutil.which(t) for t in FREEIPMI):
            return
        for tool in (["ipmi-sensors", "--output-sensor-thresholds"], ["ipmi-sel"],
                     ["ipmi-chassis", "--get-chassis-status"],
                     ["ipmi-dcmi", "--get-system-power-statistics"]):
            with self.subTest(command=tool[0]):
                got = []
                for addr in (self.theirs, self.ours):
                    cache = tempfile.mkdtemp(prefix="corvane-sdr-cache-")
                    self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
                    os.chmod(cache, 0o700)
                    argv = tool + ["-h", addr, "-u", "admin", "-p", PASSWORD, "-D", "LAN_2_0",
                                   "-W", "opensesspriv"]
                    if tool[0] in ("ipmi-sensors", "ipmi-sel"):
                        argv += ["--sdr-cache-directory=" + cache, "--quiet-cache"]
                    rc, out, err = run(argv)
                    self.assertEqual((rc, err), (0, ""), addr)
                    got.append(self.masked(out))
                self.assertEqual(got[1], got[0])

    @harness.needs_namespace
    def test_same_corvane_page(self):
        pages = []
        for addr in (self.theirs, self.ours):
            with corvane(addr) as e:
                settle(e, 9)
                time.sleep(1.5)  # one more cache lifetime: every collector has run twice
                pages.append(steady(parse_metrics(e.metrics())))
        self.maxDiff = None
        self.assertEqual(pages[1], pages[0])


class Faults(unittest.TestCase):
    """One BMC of each faulty role: what the clients see is what they see of
    a real BMC in that state."""

    @classmethod
    def setUpClass(cls):
        cls.swarm = Swarm(cls.addClassCleanup, 14, "--seed", "3", "--absent", "0.08", "--slow", "0.08",
                          "--lossy", "0.08", "--wrong-password", "0.08", "--flapping", "0.08",
                          "--few-slots", "0.08", "--few-slots-limit", "1", "--idle-timeout", "3",
                          "--flap-period", "6", "--flap-down", "4", "--slow-ms", "30",
                          "--loss", "0.2")

    def bmc(self, role):
        return self.swarm.of_role(role)[0]

    def test_wrong_password_is_refused_at_once(self):
        addr = self.bmc("wrong-password")
        rc, out, err = ipmitool(addr, "mc", "info")
        self.assertEqual(rc, 1)
        self.assertIn("Unable to establish IPMI v2 / RMCP+ session", err)
        if shutil.which("bmc-info"):
            rc, _, err = run(["bmc-info", "-h", addr, "-u", "admin", "-p", PASSWORD,
                              "-D", "LAN_2_0"])
            self.assertEqual((rc, err.strip()), (1, "bmc-info: password invalid"))

    def test_few_slots_refuse_until_a_session_closes_or_idles_out(self):
        addr = self.bmc("few-slots")
        for close in (True, False):
            with self.subTest(close=close):
                # An ipmitool shell holds its session while it waits for input.
                with subprocess.Popen(
                        ["ipmitool", "-I", "lanplus", "-H", addr, "-U", "admin", "-E", "shell"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True, env=dict(os.environ, IPMI_PASSWORD=PASSWORD)) as shell:
                    try:
                        self.hold_and_release(addr, shell, close)
                    finally:
                        shell.kill()

    def hold_and_release(self, addr, shell, close):
        shell.stdin.write("chassis power status\n")
        shell.stdin.flush()
        lines = []
        while not lines or "Chassis Power is" not in lines[-1]:
            lines.append(shell.stdout.readline())
            self.assertTrue(lines[-1], lines)  # not at the end of its output
        rc, _, err = ipmitool(addr, "mc", "info")
        self.assertEqual(rc, 1)
        self.assertIn("insufficient resources for session", err)
        if shutil.which("bmc-info"):
            rc, _, err = run(["bmc-info", "-h", addr, "-u", "admin", "-p", PASSWORD,
                              "-D", "LAN_2_0"])
            self.assertEqual((rc, err.strip()), (1, "ipmi_ctx_open_outofband_2_0: BMC busy"))
        if close:
            shell.stdin.write("exit\n")  # the shell closes its session on the way out
            shell.stdin.flush()
            shell.wait(timeout=30)
        else:
            time.sleep(3.5)  # the idle time-out
        rc, _, err = ipmitool(addr, "mc", "info")
        self.assertEqual((rc, err), (0, ""))

    def test_absent_never_answers(self):
        rc, _, err = ipmitool(self.bmc("absent"), "mc", "info", extra=("-N", "1", "-R", "1"))
        self.assertEqual(rc, 1)
        self.assertIn("Unable to establish IPMI v2 / RMCP+ session", err)

    def test_flapping_comes_and_goes(self):
        addr, seen = self.bmc("flapping"), set()
        deadline = time.time() + 30
        while len(seen) < 2 and time.time() < deadline:
            # One retry after a second: shorter than the 4 s it stays away.
            rc, _, _ = ipmitool(addr, "mc", "info", extra=("-N", "1", "-R", "1"))
            seen.add(rc)
            time.sleep(0.3)
        self.assertEqual(seen, {0, 1})

    def test_slow_answers_and_lossy_mostly(self):
        addr = self.bmc("slow")
        rc, out, err = ipmitool(addr, "mc", "info")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(fields(out)["Firmware Revision"], self.swarm.truth(addr)["device"]["firmware"])
        # A lost reply costs ipmitool a retry; sometimes its retries of the
        # session set-up go astray (see sim/README.md), as on a lossy network.
        addr = self.bmc("lossy")
        firmware = self.swarm.truth(addr)["device"]["firmware"]
        results = [ipmitool(addr, "mc", "info") for _ in range(3)]
        self.assertTrue(any(rc == 0 for rc, _, _ in results), results)
        for rc, out, _ in results:
            if rc == 0:
                self.assertEqual(fields(out)["Firmware Revision"], firmware)


if __name__ == "__main__":
    unittest.main()
