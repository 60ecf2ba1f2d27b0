"""The ipmi_* sensor families from what the real ipmitool prints for
"sdr elist full" against the simulated BMC, in both of its naming schemes:
the default set (Supermicro-style names) and the vendor set (Dell, HPE and
Lenovo-style names, CORVANE_SIM_SENSORS=vendor). Each simulator runs on
private UDP and TCP ports, so these tests leave port 623 to others."""

import math
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import ROOT, parse_metrics, promtool_accepts, value

SIM = os.path.join(ROOT, "sim")
SDR_FAMILIES = os.environ.get("CORVANE_SDR_FAMILIES",
                              os.path.join(ROOT, "build", "tests", "e2e", "sdr_families"))
VENDOR_FIXTURE = os.path.join(ROOT, "testdata", "sdr", "sim_vendor_sdr_elist_full.txt")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrivateSim:
    """sim/start with its own ports and run directory; stopped on exit."""

    def __init__(self, sensors):
        self.run = tempfile.mkdtemp(prefix="corvane-sdr-sim-")
        self.port = free_port(socket.SOCK_DGRAM)
        self.env = dict(os.environ, CORVANE_SIM_RUN=self.run, CORVANE_SIM_SENSORS=sensors,
                        CORVANE_SIM_PORT=str(self.port),
                        CORVANE_SIM_CONSOLE_PORT=str(free_port(socket.SOCK_STREAM)))

    def __enter__(self):
        p = subprocess.run([os.path.join(SIM, "start")], env=self.env, capture_output=True,
                           text=True, timeout=60)
        if p.returncode != 0:
            shutil.rmtree(self.run, ignore_errors=True)
            raise RuntimeError("sim/start failed: " + p.stdout + p.stderr)
        return self

    def __exit__(self, *exc):
        subprocess.run([os.path.join(SIM, "stop")], env=self.env, capture_output=True, timeout=30)
        shutil.rmtree(self.run, ignore_errors=True)

    def ipmitool(self, *words):
        env = dict(self.env, IPMI_PASSWORD="corvane-demo")
        p = subprocess.run(["ipmitool", "-I", "lanplus", "-H", "127.0.0.1", "-p", str(self.port),
                            "-U", "admin", "-E", *words], env=env, capture_output=True, text=True,
                           timeout=60)
        if p.returncode != 0 or p.stderr:
            raise AssertionError("ipmitool %s: exit %d, %s" % (" ".join(words), p.returncode,
                                                               p.stderr))
        return p.stdout


def families(output):
    """The page the families of one output make, and its samples."""
    p = subprocess.run([SDR_FAMILIES], input=output.encode(), capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError("sdr_families: exit %d, %s" % (p.returncode, p.stderr))
    return p.stdout, parse_metrics(p.stdout.decode())


def sim_available():
    tools = ("ipmi_sim", "sdrcomp", "ipmitool", "gcc")
    missing = [t for t in tools if not shutil.which(t)]
    if not os.path.exists("/usr/include/OpenIPMI/mcserv.h"):
        missing.append("libopenipmi-dev")
    if not os.path.exists(SDR_FAMILIES):
        missing.append(SDR_FAMILIES)
    return missing


class SensorFamiliesFromTheSimulator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = sim_available()
        if missing:
            if os.environ.get("CI") == "true":
                raise RuntimeError("missing: " + ", ".join(missing))
            raise unittest.SkipTest("missing: " + ", ".join(missing))

    def assertNaN(self, v, what):
        self.assertIsNotNone(v, what)
        self.assertTrue(math.isnan(v), "%s is %r" % (what, v))

    def test_vendor_names(self):
        with PrivateSim("vendor") as sim:
            # The rest of the simulated BMC (identity, chassis, event log) is
            # the same as with the default set.
            p = subprocess.run([os.path.join(SIM, "check")], env=sim.env, capture_output=True,
                               text=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            out = sim.ipmitool("sdr", "elist", "full")
        # The fixture of the unit tests is what the simulator serves.
        with open(VENDOR_FIXTURE) as f:
            self.assertEqual(out, f.read())

        body, s = families(out)
        promtool_accepts(self, body)
        self.assertIn(b"# duplicates 0\n", body)

        def v(metric, sensor_id, name, entity, **extra):
            return value(s, metric, id=sensor_id, name=name, entity=entity, **extra)

        self.assertEqual(v("ipmi_temperature_celsius", "0x12", "01-Inlet Ambient", "55.1"), 42)
        # At its upper non-critical threshold: nominal, as FreeIPMI reads it.
        self.assertEqual(v("ipmi_temperature_state", "0x12", "01-Inlet Ambient", "55.1"), 0)
        self.assertEqual(v("ipmi_temperature_state", "0x11", "Exhaust Temp", "7.1"), 2)
        self.assertEqual(v("ipmi_temperature_celsius", "0x10", "P1-DIMMA1 Temp", "32.1"), 36)
        self.assertNaN(v("ipmi_sensor_state", "0x13", "Drive 0 Temp", "4.2", type="unknown"),
                       "Drive 0 Temp state")
        self.assertEqual([k for k in s if ("name", "Drive 0 Temp") in k[1]],
                         [("ipmi_sensor_state", frozenset({("id", "0x13"), ("name", "Drive 0 Temp"),
                                                           ("entity", "4.2"), ("type", "unknown")}))])
        self.assertEqual(v("ipmi_fan_speed_rpm", "0x30", "Fan 1 Front Tach", "29.1"), 5880)
        self.assertEqual(v("ipmi_fan_speed_rpm", "0x33", "Fan 2 Rear Tach", "29.2"), 480)
        self.assertEqual(v("ipmi_fan_speed_state", "0x33", "Fan 2 Rear Tach", "29.2"), 2)
        self.assertEqual(v("ipmi_fan_speed_ratio", "0x34", "Fan 1 DutyCycle", "29.1"), 0.4)
        self.assertEqual(v("ipmi_fan_speed_ratio", "0x36", "Sys Fan Duty", "7.1"), 0.35)
        self.assertEqual(v("ipmi_voltage_volts", "0x50", "PS1 Voltage", "10.1"), 230)
        self.assertEqual(v("ipmi_voltage_state", "0x53", "PS2 Voltage", "10.2"), 2)
        self.assertEqual(v("ipmi_current_amperes", "0x51", "PS1 Current", "10.1"), 1.2)
        self.assertEqual(v("ipmi_power_watts", "0x62", "Pwr Consumption", "7.1"), 276)
        self.assertEqual(v("ipmi_sensor_state", "0x5a", "PS2 Status", "10.2", type="discrete"), 2)
        self.assertEqual(v("ipmi_sensor_state", "0x59", "PS1 Status", "10.1", type="discrete"), 0)
        self.assertEqual(v("ipmi_sensor_state", "0x71", "Intrusion", "23.1", type="discrete"), 0)
        self.assertEqual(v("ipmi_sensor_value", "0x63", "Airflow", "7.1", type="cfm"), 38)
        self.assertEqual(v("ipmi_sensor_value", "0x64", "CPU Utilization", "3.1", type="percent"), 23)

    def test_default_names(self):
        with PrivateSim("default") as sim:
            out = sim.ipmitool("sdr", "elist", "full")
        body, s = families(out)
        promtool_accepts(self, body)
        self.assertIn(b"# duplicates 0\n", body)
        counts = {}
        for name, _ in s:
            counts[name] = counts.get(name, 0) + 1
        self.assertEqual(counts, {
            "ipmi_temperature_celsius": 11, "ipmi_temperature_state": 11,
            "ipmi_fan_speed_rpm": 4, "ipmi_fan_speed_state": 4,
            "ipmi_voltage_volts": 4, "ipmi_voltage_state": 4,
            "ipmi_current_amperes": 2, "ipmi_current_state": 2,
            "ipmi_power_watts": 2, "ipmi_power_state": 2,
            "ipmi_sensor_state": 1,
        })
        self.assertEqual(value(s, "ipmi_fan_speed_rpm", id="0x30", name="FAN1_Speed_F",
                               entity="29.1"), 5880)
        self.assertEqual(value(s, "ipmi_fan_speed_state", id="0x33", name="FAN2_Speed_R",
                               entity="29.2"), 2)
        self.assertEqual(value(s, "ipmi_temperature_state", id="0x12", name="Inlet_BMC_Temp",
                               entity="55.1"), 0)
        self.assertNaN(value(s, "ipmi_sensor_state", id="0x13", name="NVME_Temp", entity="4.2",
                             type="unknown"), "NVME_Temp state")
        self.assertEqual(value(s, "ipmi_current_amperes", id="0x51", name="PSU1_IIN",
                               entity="10.1"), 1.2)
        self.assertEqual(value(s, "ipmi_voltage_state", id="0x53", name="PSU2_VIN",
                               entity="10.2"), 2)


if __name__ == "__main__":
    unittest.main()
