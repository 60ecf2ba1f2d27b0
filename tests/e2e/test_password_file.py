"""The BMC password from a file (`password_file` in the bmc section): read
at every ipmitool start, so a rotated password takes effect at the next
command without a restart; never logged; a warning when other users may
read the file. The fake ipmitool checks the password it is given against
<ctl>/password.
"""

import os
import unittest

import harness

PASSWORD = "first-Secret"
ROTATED = "rotated-Secret"

BMC_PASSWORD_FILE = """bmc:
  host: 127.0.0.1
  user: admin
  password_file: {path}
  timeout: 2s
  retries: 0
  cache_ttl: 30s
"""


@harness.needs_namespace
class PasswordFileTest(unittest.TestCase):
    def exporter(self, fixed, mode=0o600, content=PASSWORD + "\n"):
        e = harness.Exporter(config=harness.SERVER_CONFIG, fixed_config=None)
        self.addCleanup(e.close)
        self.path = os.path.join(e.tmp, "bmc-password")
        with open(self.path, "w") as f:
            f.write(content)
        os.chmod(self.path, mode)
        fixed_path = os.path.join(e.tmp, "fixed.yaml")
        with open(fixed_path, "w") as f:
            f.write(fixed.format(path=self.path))
        e.env["CORVANE_FIXED_CONFIG"] = fixed_path
        return e

    def expect_password(self, e, password):
        with open(os.path.join(e.ctl, "password"), "w") as f:
            f.write(password)

    def errors(self, e):
        """ipmi_errors_total after one more scrape: it rises when "mc info"
        or "lan print" fails."""
        return harness.value(harness.parse_metrics(e.metrics()), "ipmi_errors_total")

    def test_rotated_password_taken_at_the_next_command(self):
        e = self.exporter(BMC_PASSWORD_FILE)
        self.expect_password(e, PASSWORD)
        e.start()
        self.assertEqual(self.errors(e), 0)
        # The BMC's password changes; the file still holds the old one.
        self.expect_password(e, ROTATED)
        self.assertEqual(self.errors(e), 1)
        # The file is rotated, as systemd or an operator would write it.
        with open(self.path + ".new", "w") as f:
            f.write(ROTATED + "\n")
        os.chmod(self.path + ".new", 0o600)
        os.rename(self.path + ".new", self.path)
        self.assertEqual(self.errors(e), 1)
        self.assertEqual(self.errors(e), 1)
        rc, out, err = e.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("can be read by other users", err)
        for text in (out, err, e.log()):
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(ROTATED, text)

    def test_warning_when_others_may_read_it(self):
        e = self.exporter(BMC_PASSWORD_FILE, mode=0o644)
        e.start()
        rc, _, err = e.stop()
        self.assertEqual(rc, 0, err)
        self.assertIn("bmc password_file %s can be read by other users (mode 0644); "
                      "make it 0600 or 0640" % self.path, err)

    def test_bad_settings_stop_start_up(self):
        both = BMC_PASSWORD_FILE.replace("  user: admin\n", "  user: admin\n  password: x\n")
        cases = [
            (both, PASSWORD + "\n",
             "加载BMC配置失败: bmc: password and password_file cannot both be given"),
            (BMC_PASSWORD_FILE.replace("{path}", "/nonexistent/bmc-password"), PASSWORD + "\n",
             "加载BMC配置失败: password_file: open /nonexistent/bmc-password: "
             "no such file or directory"),
            # An empty password would be tried on the BMC as a failed login.
            (BMC_PASSWORD_FILE, "", "加载BMC配置失败: password_file: {path} holds no password"),
            (BMC_PASSWORD_FILE, "\r\n", "加载BMC配置失败: password_file: {path} holds no password"),
        ]
        for fixed, content, want in cases:
            with self.subTest(want=want, content=content):
                e = self.exporter(fixed, content=content)
                rc, _, err = e.run_to_end()
                self.assertEqual(rc, 1, err)
                self.assertIn(want.format(path=self.path), err)
                self.assertNotIn(PASSWORD, err)

    def test_file_emptied_at_run_time_starts_no_ipmitool(self):
        # A secrets manager that rewrites the file in place may be caught
        # between its truncation and its write.
        e = self.exporter(BMC_PASSWORD_FILE)
        self.expect_password(e, PASSWORD)
        e.start()
        self.assertEqual(self.errors(e), 0)
        with open(e.calls_log) as f:
            before = len(f.read().splitlines())
        with open(self.path, "w") as f:
            f.write("\n")
        self.assertEqual(self.errors(e), 1)
        with open(e.calls_log) as f:
            self.assertEqual(len(f.read().splitlines()), before)
        self.assertIn("password_file: %s holds no password" % self.path, e.stderr())


if __name__ == "__main__":
    unittest.main()
