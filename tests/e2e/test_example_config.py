"""The shipped example configuration starts the exporter with every
addition it switches on: the sensor and status families and fleet mode."""

import os
import re
import unittest

import harness

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                       "corvane.yaml.example")


@harness.needs_namespace
class ExampleConfigTest(unittest.TestCase):
    def test_example_switches_the_additions_on(self):
        with open(EXAMPLE) as f:
            text = f.read()
        # This test's port and log file; every other key as shipped.
        text = text.replace("{", "{{").replace("}", "}}")
        text = re.sub(r"(?m)^port: .*$", "port: {port}", text)
        text = re.sub(r"(?m)^(\s*)log_path: .*$", r"\1log_path: {log_path}", text)
        e = harness.Exporter(config=text)
        self.addCleanup(e.close)
        e.start()
        self.assertIn("Fleet route /ipmi: 1 modules", e.log())
        samples = harness.parse_metrics(e.metrics())
        self.assertEqual(harness.value(samples, "ipmi_up", collector="chassis"), 1)
        self.assertTrue(any(k[0] == "corvane_build_info" for k in samples))
        # Only the documentation range is allowed, and a target outside it
        # is never contacted.
        self.assertEqual(e.get("/ipmi?target=10.0.0.1")[0], 403)
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
