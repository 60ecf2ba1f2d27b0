#!/usr/bin/env python3
"""How much a collector's reported duration adds to the time of its ipmitool
runs, and how fresh its last success is, against the simulated BMC. Prints
figures; asserts nothing.

  bench/collector_timing.py [--scrapes 40] [--sensors default|vendor]

corvane runs with `extra_metrics: [sensors, status]` and `cache_ttl: 1s`
against the real ipmitool and the simulated BMC of sim/, through a small
shim that times every ipmitool run (the one of tests/e2e/test_extras_sim.py,
which checks only the relations that load cannot break). For each scrape and
collector, the run the page describes is matched to the shim's timings, and
the figure is corvane_collector_duration_seconds minus the commands' time:
what the exporter adds around its children (spawning, reading, parsing, and
any wait that does not belong, such as one for a lock or a tick). The target
is the bound the test once asserted: 25 ms per command. The age of the last
success is printed beside it: at most one scrape for the scrape-time
collectors, about two lifetimes of the cache for the refreshed ones.

The simulated BMC must sit on UDP 623 (corvane gives ipmitool no port), so
the script runs itself in a private network namespace (unshare -n, root).
Loopback only; every process started here is stopped by its PID.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402
import test_extras_sim as t  # noqa: E402  (tests/e2e is on the path through benchlib)

PER_COMMAND_MS = 25


def in_private_network():
    """Re-runs this script in a network namespace of its own, with loopback
    up, unless it already is in one it made."""
    if os.environ.get("CORVANE_BENCH_NETNS") == "1":
        return
    env = dict(os.environ, CORVANE_BENCH_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                           sys.executable] + sys.argv, env)


def start(tmp, sensors, binary):
    sim = t.Sim()
    sim.env["CORVANE_SIM_SENSORS"] = sensors
    sim.start()
    e = t.Exporter(config=t.EXTRAS, fixed_config=t.SIM_BMC, real_ipmitool=True)
    i = e.argv.index(b.harness.BINARY)
    e.argv[i] = binary
    shim_dir = os.path.join(tmp, "shim")
    os.makedirs(shim_dir)
    timing = os.path.join(tmp, "timing.log")
    source = os.path.join(tmp, "shim.c")
    with open(source, "w") as f:
        f.write(t.TIMING_SHIM)
    subprocess.run(["gcc", "-O2", "-o", os.path.join(shim_dir, "ipmitool"), source,
                    '-DREAL="%s"' % shutil.which("ipmitool"), '-DLOG="%s"' % timing],
                   check=True, timeout=60)
    home = os.path.join(tmp, "home")
    subprocess.run([t.TRIM, os.path.join(home, ".local/usr/share/misc/enterprise-numbers.txt")],
                   check=True, timeout=60)
    e.env.update(PATH=shim_dir + ":" + e.env["PATH"], HOME=home)
    launched = time.time()
    e.start()
    return sim, e, timing, launched


def matched(took, success, timing, commands, launched, sent, received, scrape_time):
    """The commands' time of the latest run that can be the one on the page."""
    for k in range(1, 6):
        if t.run_matches(took, success, timing, commands, k, launched, sent, received,
                         scrape_time):
            return sum(end - start for start, end in (timing[w][-k] for w in commands))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scrapes", type=int, default=40)
    ap.add_argument("--sensors", default="default")
    ap.add_argument("--binary", default=None)
    args = ap.parse_args()
    in_private_network()
    binary = os.path.abspath(args.binary) if args.binary else b.find_binary()
    print(b.machine())
    tmp = tempfile.mkdtemp(prefix="corvane-bench-timing-")
    sim = e = None
    try:
        sim, e, timing_log, launched = start(tmp, args.sensors, binary)
        extra = {c: [] for c in t.COMMANDS}
        age = {c: [] for c in t.COMMANDS}
        unmatched = {c: 0 for c in t.COMMANDS}
        deadline = time.time() + 60
        while not all(b.harness.value(b.harness.parse_metrics(e.metrics()), "ipmi_up",
                                      collector=c) == 1 for c in t.COMMANDS):
            if time.time() > deadline:
                sys.exit("the collectors did not come up: " + e.stderr()[-2000:])
            time.sleep(0.3)
        for _ in range(args.scrapes):
            sent = time.time()
            s = b.harness.parse_metrics(e.metrics())
            received = time.time()
            timing = t.runs(timing_log)
            for c, commands in t.COMMANDS.items():
                took = b.harness.value(s, "corvane_collector_duration_seconds", collector=c)
                success = b.harness.value(s, "corvane_collector_last_success_timestamp_seconds",
                                          collector=c)
                if took is None or success is None:
                    unmatched[c] += 1
                    continue
                spent = matched(took, success, timing, commands, launched, sent, received,
                                c not in ("sel", "ipmi"))
                if spent is None:
                    unmatched[c] += 1
                    continue
                extra[c].append(1000 * (took - spent))
                age[c].append(received - success)
            time.sleep(0.3)
        print("  %d scrapes, cache_ttl 1s, sensor set %s" % (args.scrapes, args.sensors))
        for c, commands in t.COMMANDS.items():
            v = extra[c]
            bound = PER_COMMAND_MS * len(commands)
            b.print_row("%s: duration - its commands' time (%d command%s)"
                        % (c, len(commands), "s" if len(commands) > 1 else ""),
                        "%.1f ms median, p90 %.1f" % (b.median(v), b.pct(v, 0.9)),
                        "< %d ms" % bound, bool(v) and b.pct(v, 0.9) < bound,
                        "age of the last success: median %.2f s, max %.2f s; %d not matched"
                        % (b.median(age[c]), max(age[c]) if age[c] else float("nan"),
                           unmatched[c]))
    finally:
        if e is not None:
            e.close()
        if sim is not None:
            sim.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
