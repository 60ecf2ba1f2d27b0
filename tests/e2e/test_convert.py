"""corvane --config.convert-ipmi-exporter: the FreeIPMI-based exporter's
module file turned into corvane's modules, on a machine without corvane's
own settings, and the output taken as it is by a running corvane."""

import os
import unittest

import harness

# An ipmi_exporter module file that carries over whole: the settings its
# users give a BMC over IPMI v2.0.
PEER = """modules:
  default:
    user: "admin"
    pass: "fleet-pw with \\"quotes\\" and # hash"
    driver: "LAN_2_0"
    privilege: "admin"
    timeout: 5000
    workaround_flags: [opensesspriv]
    collectors: [bmc, ipmi, chassis, dcmi, sel]
"""


@harness.needs_namespace
class ConvertTest(unittest.TestCase):
    def convert(self, path):
        # No settings file of corvane in /etc: the conversion must not need one.
        e = harness.Exporter(args=["--config.convert-ipmi-exporter=" + path], fixed_config=None)
        self.addCleanup(e.close)
        return e.run_to_end()

    def test_a_full_conversion_serves_the_fleet_route(self):
        e0 = harness.Exporter()
        self.addCleanup(e0.close)
        path = os.path.join(e0.tmp, "ipmi_remote.yml")
        with open(path, "w") as f:
            f.write(PEER)
        rc, out, err = self.convert(path)
        self.assertEqual(rc, 0, err)
        self.assertIn("modules.default.workaround_flags: note: opensesspriv: not needed", err)
        self.assertNotIn("not carried over", err)
        self.assertIn("    # targets: [192.0.2.0/24]\n", out)

        # The user fills in the allow-list, and corvane takes the rest as printed.
        modules = out.replace("# targets: [192.0.2.0/24]", "targets: [127.0.0.0/8]")
        e = harness.Exporter(config=harness.SERVER_CONFIG + modules)
        self.addCleanup(e.close)
        # Every ipmitool run must bring the password exactly as ipmi_exporter had it.
        with open(os.path.join(e.ctl, "password"), "w") as f:
            f.write('fleet-pw with "quotes" and # hash')
        e.start()
        status, _, body = e.get("/ipmi?target=127.0.0.2")
        self.assertEqual(status, 200, body)
        samples = harness.parse_metrics(body.decode())
        for c in ("bmc", "chassis", "dcmi", "sel", "ipmi"):
            self.assertEqual(harness.value(samples, "ipmi_up", collector=c), 1, c)
        self.assertTrue(any(name == "ipmi_temperature_celsius" for name, _ in samples))
        with open(e.calls_log) as f:
            self.assertIn("-H 127.0.0.2 -U admin -E -I lanplus mc info", f.read().splitlines())
        self.assertEqual(e.get("/ipmi?target=10.0.0.1")[0], 403)

    def test_the_documented_example_is_refused_in_part(self):
        rc, out, err = self.convert(os.path.join(harness.ROOT, "testdata", "migrate",
                                                 "ipmi_remote.yml"))
        self.assertEqual(rc, 1)
        with open(os.path.join(harness.ROOT, "testdata", "migrate",
                               "ipmi_remote.corvane.yaml")) as f:
            self.assertEqual(out, f.read())
        self.assertIn("ipmi_remote.yml:52: modules.thatspecialhost.driver: not carried over: "
                      "LAN is IPMI 1.5", err)
        self.assertTrue(err.endswith("corvane: 7 setting(s) not carried over; the modules above "
                                     "hold the rest\n"), err)

    def test_a_missing_file(self):
        rc, out, err = self.convert("/nonexistent/ipmi_remote.yml")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "corvane: open /nonexistent/ipmi_remote.yml: no such file or "
                              "directory\n")


if __name__ == "__main__":
    unittest.main()
