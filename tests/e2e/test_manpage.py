"""The manual page (docs/corvane.1) against the flags the built binary lists."""

import os
import shutil
import unittest

import harness
import manflags

MANPAGE = os.path.join(harness.ROOT, "docs", "corvane.1")


@unittest.skipUnless(harness.can_unshare(), "needs unshare -m (root)")
@unittest.skipUnless(shutil.which("man"), "needs man (man-db)")
class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with harness.Exporter(args=["--help"]) as e:
            rc, _, cls.usage = e.run_to_end()
        assert rc == 0, cls.usage
        cls.rendered, cls.warnings = manflags.render(MANPAGE)

    def test_manual_lists_the_flags_of_help(self):
        self.assertEqual(manflags.compare(self.usage, self.rendered), [])
        self.assertEqual(self.warnings.strip(), "", "troff warnings")

    def test_drift_is_reported(self):
        # The check itself: a flag the manual lacks, a changed default and a
        # switch that became a text flag must each be named.
        usage = self.usage.replace(
            "      --use_ratelimit", "      --web.listen-address=\":9290\"  address\n      --use_ratelimit")
        usage = usage.replace("--rate_limit_size=100", "--rate_limit_size=50")
        usage = usage.replace("      --insecure ", "      --insecure=INSECURE ")
        problems = "\n".join(manflags.compare(usage, self.rendered))
        self.assertIn("--web.listen-address is listed by --help but not in the manual", problems)
        self.assertIn('--rate_limit_size: the manual does not give its default "50"', problems)
        self.assertIn("--insecure: takes a value in --help, a switch in the manual", problems)
        self.assertIn("no flags found in the --help text",
                      manflags.compare(self.usage.replace("Flags:", ""), self.rendered))


if __name__ == "__main__":
    unittest.main()
