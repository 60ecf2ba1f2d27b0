#!/usr/bin/env python3
"""Runs two corvane binaries side by side on the same scenarios and prints
where their pages, standard error, logs and exit statuses differ.

    bench/compare_builds.py OLD_BINARY NEW_BINARY [scenario...]

Scenarios: healthy, failing, hanging (the fake ipmitool in those modes),
extras (healthy and failing with extra_metrics: [sensors, status]), fleet
(the /ipmi page of a healthy, a failing and a hanging target), sim (the real
ipmitool against the simulated BMC; run it inside `unshare -n bash -c 'ip
link set lo up; ...'` so that its UDP 623 is this run's own). Each binary
runs alone, one after the other, with the same settings.

What may differ is masked before comparing: the heartbeat's value,
durations, wall and monotonic times, source line numbers in log lines,
ports and temporary paths. Everything else is printed when it differs; the
exit status is 0 when nothing does.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

CONFIG = """address: 127.0.0.1
port: {port}
log:
  level: debug
  log_path: {log_path}
"""
EXTRAS = CONFIG + "extra_metrics: [sensors, status]\n"
FLEET = CONFIG + """modules:
  default:
    user: admin
    password: pw
    timeout: 1s
    targets: [127.0.0.0/8]
"""
FIXED = harness.BMC_FAKE.format(cache_ttl="1s")

MASKS = [
    # The heartbeat and every duration.
    (re.compile(r"^(last_heartbeat_timestamp|corvane_collector_duration_seconds\{[^}]*\}|"
                r"corvane_collector_last_success_timestamp_seconds\{[^}]*\}|"
                r"ipmi_scrape_duration_seconds) .*$", re.M), r"\1 <time>"),
    (re.compile(r"^(corvane_build_info)\{.*$", re.M), r"\1 <build>"),
    # Wall times: the plain logger's, Go's time form, the log file's.
    (re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"), "<date>"),
    (re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \w+ m=\+\d+\.\d+"), "<gotime>"),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"), "<time>"),
    # Source places in log lines.
    (re.compile(r"\[([\w/.]+\.(cpp|h)):\d+\]"), r"[\1:<line>]"),
    (re.compile(r"127\.0\.0\.1:\d+"), "127.0.0.1:<port>"),
    (re.compile(r"/tmp/corvane-e2e-\w+"), "<tmp>"),
]


def mask(text):
    for pattern, repl in MASKS:
        text = pattern.sub(repl, text)
    return text


def entries(text):
    """The entries of a log, each with its continuation lines, sorted: the
    background refreshers run on threads of their own, so that the order of
    their entries among each other differs from run to run in either build."""
    out = []
    for line in text.splitlines():
        if out and not re.match(r"(<date> |\[[A-Z]+\] |level=|time=)", line):
            out[-1] += "\n" + line
        else:
            out.append(line)
    return "\n".join(sorted(out))


def run(binary, config, modes, scrapes, fleet_targets=(), real_ipmitool=False, fixed=FIXED,
        wait=3.5, scrape_timeout=60):
    """One exporter: start, let the refreshers run, scrape, stop. Returns
    {name: text} of what it produced."""
    harness.BINARY = binary
    out = {}
    with harness.Exporter(config=config, fixed_config=fixed, real_ipmitool=real_ipmitool) as e:
        for command, mode in modes.items():
            e.control(command, mode)
        e.start()
        time.sleep(wait)
        for i in range(scrapes):
            status, _, body = e.get("/metrics", timeout=scrape_timeout)
            out["page %d" % i] = "%d\n%s" % (status, body.decode(errors="replace"))
        for t in fleet_targets:
            status, _, body = e.get("/ipmi?target=" + t, timeout=scrape_timeout,
                                    headers={"X-Prometheus-Scrape-Timeout-Seconds": "3"})
            out["fleet %s" % t] = "%d\n%s" % (status, body.decode(errors="replace"))
        rc, stdout, stderr = e.stop(timeout=20)
        out["exit"] = str(rc)
        out["stdout"] = stdout
        out["stderr"] = stderr
        out["log"] = e.log()
    out = {k: mask(v) for k, v in out.items()}
    out["stderr"] = entries(out["stderr"])
    out["log"] = entries(out["log"])
    return out


def scenarios(which):
    ok, fail, hang = {}, {"all": "fail"}, {"all": "hang"}
    all_ = {
        "healthy": lambda b: run(b, CONFIG, ok, 2),
        "failing": lambda b: run(b, CONFIG, fail, 2),
        "hanging": lambda b: run(b, CONFIG, hang, 1, wait=1),
        "extras": lambda b: {**{"ok " + k: v for k, v in run(b, EXTRAS, ok, 2).items()},
                             **{"fail " + k: v for k, v in run(b, EXTRAS, fail, 2).items()}},
        "fleet": lambda b: {**{"ok " + k: v for k, v in
                               run(b, FLEET, ok, 0, ["127.0.0.2", "127.0.0.2"]).items()},
                            **{"fail " + k: v for k, v in
                               run(b, FLEET, fail, 0, ["127.0.0.3"]).items()},
                            **{"hang " + k: v for k, v in
                               run(b, FLEET, hang, 0, ["127.0.0.4"], wait=0.5).items()}},
        "sim": sim,
    }
    return {name: all_[name] for name in (which or [n for n in all_ if n != "sim"])}


class Sim:
    """One simulated BMC for both binaries, so that they read the same event
    log (its entries carry the simulator's start time)."""

    def __init__(self):
        self.env = None

    def __call__(self, binary):
        if self.env is None:
            run_dir = tempfile.mkdtemp(prefix="corvane-sim-")
            self.env = dict(os.environ, CORVANE_SIM_RUN=run_dir)
            subprocess.run([os.path.join(ROOT, "sim", "start")], env=self.env, check=True,
                           capture_output=True)
        fixed = ("bmc:\n  host: 127.0.0.1\n  user: admin\n  password: corvane-demo\n"
                 "  timeout: 5s\n  retries: 0\n  cache_ttl: 1s\n")
        return run(binary, CONFIG, {}, 2, real_ipmitool=True, fixed=fixed, wait=4)

    def stop(self):
        if self.env is not None:
            subprocess.run([os.path.join(ROOT, "sim", "stop")], env=self.env, capture_output=True)


sim = Sim()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    differ = 0
    for name, scenario in scenarios(sys.argv[3:]).items():
        a, b = scenario(old), scenario(new)
        same = True
        for key in sorted(set(a) | set(b)):
            if a.get(key) != b.get(key):
                same = False
                print("== %s: %s differs" % (name, key))
                import difflib
                for line in difflib.unified_diff(a.get(key, "").splitlines(),
                                                 b.get(key, "").splitlines(), "old", "new",
                                                 lineterm="", n=1):
                    print(line)
        print("%-8s %s" % (name, "same" if same else "DIFFERS"))
        differ |= not same
    sim.stop()
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
